#pragma once
// One MySQL client connection and the small statement API every subsystem uses.

#include <mysql.h>

#include <cstdint>
#include <string>

/// Receives every failure report of a connection: (code, text, the client library's error text).
using MySqlErrorCallback = int32_t (*)(int32_t code, const char* text, const char* errorText);

/// Not shared: used only by the thread that holds it, from GetConnect to ReleaseConnect.
class MySqlConnection {
public:
    MySqlConnection();
    virtual ~MySqlConnection();
    MySqlConnection(const MySqlConnection&) = delete;
    MySqlConnection& operator=(const MySqlConnection&) = delete;

    /// Opens the connection with the given character set (the connection's text encoding, so
    /// that Escape is exact). On failure reports the connect-failure text, password masked.
    bool Connect(const char* host, const char* user, const char* passwd, const char* db, int port,
                 const char* charset = "gbk");
    /// Time-outs in seconds for opening the connection and for each network read and write of a
    /// statement (0: the client library's default, none for reads and writes). Before Connect;
    /// they also hold for the client library's reconnects.
    void setTimeouts(unsigned connectSeconds, unsigned readSeconds, unsigned writeSeconds) {
        connectTimeout_ = connectSeconds;
        readTimeout_ = readSeconds;
        writeTimeout_ = writeSeconds;
    }
    /// Runs a printf-built statement and stores its whole result. False when it failed after its
    /// retry, or when the rows it answered with did not reach the client.
    bool Query(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /// Runs a printf-built statement; the affected rows, or -1 when it failed after its retry.
    int32_t Execute(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /// Query and Execute for a statement already built: the text is sent as it is.
    bool QueryText(std::string text);
    int32_t ExecuteText(std::string text);
    /// Sends one statement with one retry (none after error 2013); 0 or the client's error result.
    int32_t RealQuery(const char* text, unsigned long length);
    bool FetchRow();
    /// The next column of the current row; empty for NULL, for no row and past the last column.
    std::string readstr();
    /// The same, into out; false (out empty) for NULL, for no row and past the last column.
    bool readstr(std::string& out);
    uint64_t NumRows();
    uint64_t AffectedRows();
    /// Rows the last UPDATE matched, changed or not (the server's "Rows matched" count); for any
    /// other statement the affected rows. -1 when the last statement failed.
    int64_t MatchedRows();
    /// Makes name the default database. The connection remembers the database it has selected
    /// (or named when connecting): selecting it again sends nothing. A failed statement, a failed
    /// selection or a reconnect by the client library forgets it, so the next selection is sent.
    int SelectDb(const char* name);
    /// Frees the result and every further pending result of the connection.
    void FreeResult();
    virtual int32_t ReportError(const char* text, int32_t code);

    /// The text escaped for use between single quotes in a statement, in the connection's
    /// character set. Every text from a request, a row or the operator goes through it.
    std::string Escape(const std::string& text);

    MYSQL* handle() { return &mysql; }
    const std::string& lastQuery() const { return lastQuery_; }
    bool connected() const { return connected_ != 0; }

    MySqlErrorCallback errorCallback = nullptr;

private:
    MYSQL mysql;
    MYSQL_RES* result = nullptr;
    uint32_t column = 0;
    int32_t connected_ = 0;
    MYSQL_ROW row = nullptr;
    // The current row's column lengths, fetched once per row: the client library counts them
    // for every column on each call.
    unsigned long* lengths_ = nullptr;
    std::string lastQuery_;
    unsigned connectTimeout_ = 0;
    unsigned readTimeout_ = 0;
    unsigned writeTimeout_ = 0;
    std::string selectedDb_;          // empty: not known
    unsigned long selectedThread_ = 0;  // the server's connection id when selectedDb_ was selected
};

/// While it lives, the connection's failed statements are not reported (no log line): for
/// statements whose failure is an answer the caller handles, such as a duplicate key or a lost
/// claim. The connection's own reporting comes back at the end of the scope.
class QuietErrors {
public:
    explicit QuietErrors(MySqlConnection& db) : db_(db), saved_(db.errorCallback) {
        db.errorCallback = [](int32_t code, const char*, const char*) { return code; };
    }
    ~QuietErrors() { db_.errorCallback = saved_; }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    MySqlConnection& db_;
    MySqlErrorCallback saved_;
};

/// printf-style formatting into a new text of exactly the needed length.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
