#pragma once
// Bans and room messages across the servers of one service.
//
// A pass that picks up a pending row while other servers are live records it as a job in
// broadcast_job and, in the same moment, one row of broadcast_delivery for every live server.
// Each server sends the row's notice to its own game servers only after it has claimed its
// delivery row (an UPDATE that turns its `sent` from NULL to the time, which one statement can do
// once), so no server's game servers get a notice twice, whichever server picked the row up and
// however often passes meet it again. The row is marked handled (as a single server marks it)
// once every delivery is sent, or once the servers still owing one have gone (their heartbeat
// stopped) or kDeliveryLimitSeconds have passed; the servers that did not send are named on
// channel 0. One job per row is open at a time: broadcast_job's unique key (kind, item, open)
// holds one row with open = 1 per item, and a closed job sets open to NULL, which the key
// ignores. Closing takes two steps: the server that closes a job sets open = 2, marks the row,
// then sets open to NULL; while a job is at 2 no new job is made for its row, and a job left at 2
// by a server that stopped between the steps is closed again by another after
// kClosingRetrySeconds, so a row that was sent is never sent again because its mark was lost.
//
// Why a table keyed by (job, server) rather than a claim of the whole row: the row must reach
// every server, and only each server can tell that it sent; a claim per server leaves the
// knowledge where the sending happens. Every step is one statement on one or a few rows under a
// primary or unique key, so it needs no named locks and holds on Galera, where a lost race shows
// as a failed statement rather than a wait.

#include <cstdint>
#include <string>

#include "admin/AdminActions.h"

class ConnectionPool;
class ServerRegistry;

class ServiceDelivery {
public:
    /// Longest wait for a live server's delivery before the row is marked without it.
    static constexpr int kDeliveryLimitSeconds = 120;
    /// A job left closing this long (its server stopped between closing it and marking its row)
    /// is closed again by whichever server comes first.
    static constexpr int kClosingRetrySeconds = 15;

    /// pool and registry outlive the object.
    ServiceDelivery(ConnectionPool& pool, const ServerRegistry& registry);

    /// The share hook of AdminActions: false when this server is the only live one (or the registry
    /// cannot be read), so the dialog handles the row as a single server does; otherwise records
    /// the job when it is not recorded yet, sends this server's part and returns true.
    /// Administration thread.
    bool share(AdminActions& dlg, const SharedItem& item);

    /// Sends what this server owes and closes the jobs that are done. Administration thread, about
    /// once a second.
    void tick(AdminActions& dlg);

private:
    void deliverOwn(AdminActions& dlg);
    void closeDone(AdminActions& dlg);

    ConnectionPool& pool_;
    const ServerRegistry& registry_;
    uint32_t ticks_ = 0;  // administration thread only
};
