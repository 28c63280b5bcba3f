#include "db/MySqlConnection.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Metrics.h"
#include "base/Thread.h"

namespace {

// The client library's error number for a connection lost while a statement ran. The statement
// may already have taken effect on the server, so it is never sent a second time.
constexpr unsigned kLostDuringQuery = 2013;
constexpr uint32_t kSlowQueryMs = 5000;
constexpr size_t kSlowReportMax = 4095;

// Most statements fit the stack buffer and are formatted once; longer ones a second time into
// a text of exactly their size. Like the C string they stand for, they end at the first NUL.
std::string vformatString(const char* format, va_list args) {
    char buffer[1024];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    std::string text;
    if (n > 0 && static_cast<size_t>(n) < sizeof buffer) {
        text.assign(buffer, std::strlen(buffer));
    } else if (n > 0) {
        text.assign(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(std::strlen(text.c_str()));
    }
    va_end(again);
    return text;
}

}  // namespace

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatString(format, args);
    va_end(args);
    return text;
}

MySqlConnection::MySqlConnection() {
    mysql_init(&mysql);
    my_bool reconnect = 1;
    mysql_options(&mysql, MYSQL_OPT_RECONNECT, &reconnect);
}

MySqlConnection::~MySqlConnection() {
    FreeResult();
    mysql_close(&mysql);
    connected_ = 0;
}

bool MySqlConnection::Connect(const char* host, const char* user, const char* passwd, const char* db, int port,
                       const char* charset) {
    // A failed connect clears the handle's options, so a second attempt sets them again.
    my_bool reconnect = 1;
    mysql_options(&mysql, MYSQL_OPT_RECONNECT, &reconnect);
    if (charset && *charset) mysql_options(&mysql, MYSQL_SET_CHARSET_NAME, charset);
    if (connectTimeout_) mysql_options(&mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout_);
    if (readTimeout_) mysql_options(&mysql, MYSQL_OPT_READ_TIMEOUT, &readTimeout_);
    if (writeTimeout_) mysql_options(&mysql, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout_);
    bool ok = mysql_real_connect(&mysql, host, user, passwd, db, static_cast<unsigned>(port), nullptr, 0) != nullptr;
    connected_ = ok ? 1 : 0;
    selectedDb_ = ok && db ? db : "";
    selectedThread_ = ok ? mysql_thread_id(&mysql) : 0;
    if (!ok) {
        // The password is never written anywhere, not even its length.
        std::string text = formatString("mysql connect failed host:%s user:%s passwd:%s db:%s port:%d error:%s",
                                        host ? host : "", user ? user : "", passwd && *passwd ? "******" : "",
                                        db ? db : "", port, mysql_error(&mysql));
        ReportError(text.c_str(), 1);
    }
    return connected_ != 0;
}

int32_t MySqlConnection::RealQuery(const char* text, unsigned long length) {
    if (length == 0) length = static_cast<unsigned long>(std::strlen(text));
    int32_t rc = mysql_real_query(&mysql, text, length);
    if (rc == 0) return 0;

    // The client library may have reconnected (to the database it last knew) or not: the
    // selected database is no longer known.
    selectedDb_.clear();
    // The reports carry the statement as sent, which need not end in a NUL.
    std::string statement(text, length);
    unsigned err = mysql_errno(&mysql);
    ReportError(statement.c_str(), static_cast<int32_t>(err));
    if (err != kLostDuringQuery) rc = mysql_real_query(&mysql, text, length);
    if (rc != 0) ReportError(statement.c_str(), static_cast<int32_t>(mysql_errno(&mysql)));
    return rc;
}

bool MySqlConnection::Query(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatString(format, args);
    va_end(args);
    return QueryText(std::move(text));
}

bool MySqlConnection::QueryText(std::string text) {
    orvo::HistogramTimer timing(orvo::Metrics::Get().statementLatency);
    FreeResult();
    lastQuery_ = std::move(text);

    uint32_t t0 = orvo::getTick();
    if (RealQuery(lastQuery_.c_str(), static_cast<unsigned long>(lastQuery_.size())) != 0) return false;
    result = mysql_store_result(&mysql);
    if (!result && mysql_field_count(&mysql) != 0) {
        // The statement had rows but they did not reach us: an empty answer would be a lie.
        ReportError(lastQuery_.c_str(), static_cast<int32_t>(mysql_errno(&mysql)));
        return false;
    }

    uint32_t elapsed = orvo::getTick() - t0;
    if (elapsed > kSlowQueryMs) {
        std::string text = formatString("query time long [%d] Q:%s", static_cast<int>(elapsed), lastQuery_.c_str());
        if (text.size() > kSlowReportMax) text.resize(kSlowReportMax);
        ReportError(text.c_str(), 2);
    }
    return true;
}

int32_t MySqlConnection::Execute(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatString(format, args);
    va_end(args);
    return ExecuteText(std::move(text));
}

int32_t MySqlConnection::ExecuteText(std::string text) {
    orvo::HistogramTimer timing(orvo::Metrics::Get().statementLatency);
    FreeResult();
    lastQuery_ = std::move(text);

    if (RealQuery(lastQuery_.c_str(), static_cast<unsigned long>(lastQuery_.size())) != 0) return -1;
    int32_t affected = static_cast<int32_t>(mysql_affected_rows(&mysql));
    // A statement that answers with rows must be read off, or the connection is out of step for
    // its next user.
    if (mysql_field_count(&mysql) != 0) mysql_free_result(mysql_store_result(&mysql));
    return affected;
}

bool MySqlConnection::FetchRow() {
    column = 0;
    if (!result) {
        row = nullptr;
        lengths_ = nullptr;
        return false;
    }
    row = mysql_fetch_row(result);
    lengths_ = row ? mysql_fetch_lengths(result) : nullptr;
    if (!row) {
        unsigned err = mysql_errno(&mysql);
        if (err != 0) ReportError("fetch error : ", static_cast<int32_t>(err));
    }
    return row != nullptr;
}

std::string MySqlConnection::readstr() {
    if (!row) return {};
    if (!result) {
        ReportError("mysql db readstr error !", 0);
        return {};
    }
    if (column >= mysql_num_fields(result)) return {};
    uint32_t c = column++;
    if (!row[c]) return {};
    return lengths_ ? std::string(row[c], lengths_[c]) : std::string(row[c]);
}

bool MySqlConnection::readstr(std::string& out) {
    out.clear();
    const bool isValue = row && result && column < mysql_num_fields(result) && row[column];
    std::string text = readstr();
    if (!isValue) return false;
    out = std::move(text);
    return true;
}

uint64_t MySqlConnection::NumRows() { return result ? mysql_num_rows(result) : 0; }

uint64_t MySqlConnection::AffectedRows() { return mysql_affected_rows(&mysql); }

int64_t MySqlConnection::MatchedRows() {
    const uint64_t affected = mysql_affected_rows(&mysql);
    if (affected == static_cast<uint64_t>(-1)) return -1;
    // "Rows matched: 1  Changed: 0  Warnings: 0" after an UPDATE; nothing after other statements.
    const char* info = mysql_info(&mysql);
    const char* at = info ? std::strstr(info, "Rows matched:") : nullptr;
    if (!at) return static_cast<int64_t>(affected);
    return std::strtoll(at + std::strlen("Rows matched:"), nullptr, 10);
}

int MySqlConnection::SelectDb(const char* name) {
    // A reconnect gives the connection a new id on the server; then the selection is sent again.
    if (name && !selectedDb_.empty() && selectedDb_ == name && mysql_thread_id(&mysql) == selectedThread_) return 0;
    int rc = mysql_select_db(&mysql, name);
    if (rc == 0 && name) {
        selectedDb_ = name;
        selectedThread_ = mysql_thread_id(&mysql);
    } else {
        selectedDb_.clear();
    }
    return rc;
}

void MySqlConnection::FreeResult() {
    column = 0;
    if (result) mysql_free_result(result);
    // mysql_next_result also resets the affected-row count, so it is only asked when a further
    // result is really pending.
    while (mysql_more_results(&mysql) && mysql_next_result(&mysql) == 0) {
        if (MYSQL_RES* more = mysql_use_result(&mysql)) mysql_free_result(more);
    }
    row = nullptr;
    lengths_ = nullptr;
    result = nullptr;
}

int32_t MySqlConnection::ReportError(const char* text, int32_t code) {
    if (errorCallback) errorCallback(code, text, mysql_error(&mysql));
    return code;
}

std::string MySqlConnection::Escape(const std::string& text) {
    std::string out(text.size() * 2 + 1, '\0');
    unsigned long n = mysql_real_escape_string(&mysql, out.data(), text.data(), static_cast<unsigned long>(text.size()));
    if (n == static_cast<unsigned long>(-1)) n = 0;
    out.resize(n);
    return out;
}
