#pragma once
// What a failed statement's error number says about the database: whether waiting can heal it.

/// How a statement's failure is treated.
enum class SqlFailure {
    /// The database is not available now (gone, restarting, read-only, out of connections, a
    /// Galera node outside the primary component, a lock that could not be had, the account's
    /// rights withdrawn): the work waits and is tried again.
    Transient,
    /// The statement itself cannot succeed (a missing table, a syntax error, a value out of
    /// range, a duplicate key): trying again changes nothing.
    Permanent,
};

/// The class of a MariaDB server or client error number (mysql_errno).
SqlFailure ClassifySqlError(unsigned error);

inline bool IsTransientSqlError(unsigned error) { return ClassifySqlError(error) == SqlFailure::Transient; }

typedef struct st_mysql MYSQL;

/// False when the server behind the open connection answers but cannot run statements on tables:
/// a Galera node outside the primary component (wsrep_ready OFF). A server without Galera, or a
/// status that cannot be read, counts as ready; a connection that is broken is told by the
/// statements themselves.
bool NodeReadyForStatements(MYSQL* connection);
/// The second half of NodeReadyForStatements, for a connection already known to have Galera on
/// (@@wsrep_on 1): false while wsrep_ready is not ON.
bool ClusterNodeReady(MYSQL* connection);
