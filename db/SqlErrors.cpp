#include "db/SqlErrors.h"

#include <mysql.h>

#include <cstring>
#include <string>

SqlFailure ClassifySqlError(unsigned error) {
    switch (error) {
        // The client lost the server or could not reach it.
        case 2001:  // can't create a socket
        case 2002:  // can't connect through the socket
        case 2003:  // can't connect to the server
        case 2005:  // unknown host (a name service that is away)
        case 2006:  // server has gone away
        case 2011:  // connection error (TCP)
        case 2013:  // lost connection during a statement
        case 2026:  // TLS connection error
        case 2055:  // lost connection at reading the initial packet
        // The server refuses for now.
        case 1040:  // too many connections
        case 1053:  // server shutdown in progress
        case 1077:  // normal shutdown
        case 1079:  // shutdown complete
        case 1080:  // forcing close of a thread
        case 1152:  // aborted connection
        case 1158:  // network read error
        case 1159:  // network read time-out
        case 1160:  // network write error
        case 1161:  // network write time-out
        case 1205:  // lock wait time-out
        case 1213:  // deadlock, or a lost Galera certification, after its retries
        case 1203:  // the user has too many connections
        case 1226:  // a user resource limit was reached for now
        case 1290:  // read-only (--read-only)
        case 1836:  // read-only replica
        case 1927:  // connection was killed
        case 1047:  // Galera: the node is not in the primary component (WSREP not ready)
        case 4031:  // the server closed an idle connection
        // The account is refused the database or a table: the operator's rights are being
        // changed, and the results wait for them rather than be written off.
        case 1044:  // access denied to the database (also a failed selection)
        case 1045:  // access denied for the account
        case 1142:  // a command denied on a table
        case 1143:  // a command denied on a column
            return SqlFailure::Transient;
        default:
            return SqlFailure::Permanent;
    }
}

namespace {

// The first column of the first row of a statement's answer; false when there is none.
bool firstValue(MYSQL* connection, const char* statement, std::string& value, int column = 0) {
    if (mysql_real_query(connection, statement, std::strlen(statement)) != 0) return false;
    MYSQL_RES* result = mysql_store_result(connection);
    if (!result) return false;
    MYSQL_ROW row = mysql_fetch_row(result);
    const bool found = row && static_cast<int>(mysql_num_fields(result)) > column && row[column];
    if (found) value = row[column];
    mysql_free_result(result);
    return found;
}

}  // namespace

bool ClusterNodeReady(MYSQL* connection) {
    std::string ready;
    if (!firstValue(connection, "SHOW GLOBAL STATUS LIKE 'wsrep_ready'", ready, 1)) return true;
    return ready == "ON";
}

bool NodeReadyForStatements(MYSQL* connection) {
    std::string on;
    // A server without Galera: no such variable, or 0.
    if (!firstValue(connection, "SELECT @@wsrep_on", on) || on != "1") return true;
    return ClusterNodeReady(connection);
}
