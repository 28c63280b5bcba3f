#pragma once
// The administration page's files, UTF-8, embedded in the binary.

extern const char* const kAdminPageHtml;
extern const char* const kAdminPageCss;
extern const char* const kAdminPageJs;
