#pragma once
// Change notifications of nf_tables: tells when a transaction touched one inet table, so that
// its owner can read it back and repair it.
#include <libmnl/libmnl.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/cptr.h"
#include "base/error.h"
#include "base/netlink.h"

namespace quellbar {

// A netlink socket of the calling thread's network namespace subscribed to the nf_tables
// notifications (NFNLGRP_NFTABLES). Every committed transaction, of any process, this one's
// included, is announced there object by object. Thread-compatible: one waiter at a time.
class NftMonitor {
 public:
  // Errors (Code::kSystem): the socket cannot be opened or subscribed.
  static Result<std::unique_ptr<NftMonitor>> open(std::string tableName);

  // Waits up to `timeout` for notifications and reads every one that is there. True when one of
  // them concerns the inet table of open() (the table, or a chain, rule, set, element, object
  // or flowtable of it), or when the kernel dropped notifications because the socket's buffer
  // was full, so that a change may have gone unseen. False when the time passed without either.
  // Errors: a failed receive other than the overflow.
  Result<bool> wait(std::chrono::milliseconds timeout);

 private:
  NftMonitor(MnlSocketPtr sock, std::string tableName)
      : sock_(std::move(sock)), tableName_(std::move(tableName)) {}
  // Whether the datagram holds a notification about the table.
  bool concernsTable(const char* data, size_t len) const;

  MnlSocketPtr sock_;
  std::string tableName_;
};

}  // namespace quellbar
