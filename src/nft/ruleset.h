#pragma once
// The queue ruleset: one inet table whose chains send the first packet of every new connection
// of selected pod addresses (or of every address) to an NFQUEUE queue, replaced as a whole in
// one nf_tables transaction. Takes plain data; the caller collects the addresses.
//
// The table after a sync, in nft terms:
//   set podips-v4 { type ipv4_addr }              (absent with queueAll)
//   set podips-v6 { type ipv6_addr }              (absent with queueAll)
//   chain postrouting { type filter hook postrouting priority srcnat - 5
//     meta l4proto udp udp dport 53 accept         (dnsWorkaround only)
//     meta nfproto ipv6 meta l4proto ipv6-icmp accept
//     meta skuid 0 accept
//     ct state established,related accept
//     ip saddr @podips-v4 queue / ip daddr @podips-v4 queue /
//     ip6 saddr @podips-v6 queue / ip6 daddr @podips-v6 queue   (or one bare "queue")
//   }
//   chain prerouting { ... }                       (dnsWorkaround only; see
//                                                   addDNSRacersWorkaroundRules)
// Every queue statement: queue number queueNum, total 1, bypass when failOpen.
//
// A sync, as the controller runs it (each step's error is already worded for its log line):
//   auto conn = NftConn::open();                       // "can not start nftables:..."
//   PodAddressCollector ips;  ips.add(podIP) ...        // unless queueAll
//   auto batch = RulesetBatch::build(config, ips.take());  // "failed to add Set ... : ..."
//   auto info = syncRuleset(*conn, *batch);            // the kernel's answer
//   if (info && info->queueFormLearned) log which queue form is in use
// syncRuleset reads the table back first: it sends nothing when the table is as wanted, only
// the set elements when the table, its chains, rules and sets are, and the whole table
// otherwise.
// The cleanup: NftConn::open(), then deleteTable(conn, name).
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nft/batch.h"

namespace quellbar {

inline constexpr std::string_view kPodIPsV4Set = "podips-v4";
inline constexpr std::string_view kPodIPsV6Set = "podips-v6";
inline constexpr std::string_view kPostroutingChain = "postrouting";
inline constexpr std::string_view kPreroutingChain = "prerouting";
inline constexpr int32_t kPostroutingPriority = 95;  // srcnat (100) - 5
inline constexpr int32_t kPreroutingPriority = -95;  // dstnat (-100) + 5

struct RulesetConfig {
  std::string tableName = "quellbar";
  uint16_t queueNum = 100;     // the caller reduces a wider queue id modulo 65536
  bool failOpen = false;       // queue statements carry the bypass flag
  bool queueAll = false;       // an admin-policy switch is on: no sets, every new flow is queued
  bool dnsWorkaround = false;  // DNS over UDP is queued from prerouting, not postrouting
};

// The keys of the two address sets, network byte order, sorted, without duplicates.
struct PodAddresses {
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
};

// Collects pod IP texts into set keys. A text counts as IPv4 when it parses leniently (leading
// zeros allowed in dotted decimal) as an address with a 4-byte form, otherwise as IPv6
// (unparsable texts included). Each text must then parse strictly, or it is left out without
// a word: "10.0.0.01" is classified IPv4 and dropped. An IPv4-mapped IPv6 text
// ("::ffff:10.0.0.1") gets the 4-byte key of its IPv4 address, which is what its packets carry.
// Duplicates, also differently written ones ("fd00::1", "fd00:0::1"), collapse to one key.
// Thread-compatible.
class PodAddressCollector {
 public:
  void add(std::string_view ipText);
  // The keys collected so far; the collector is empty afterwards.
  PodAddresses take();

 private:
  // Sorts and removes duplicates; returns the size left. Runs whenever a list has doubled since
  // the last time, so that a policy set that names the same pods again and again stays small.
  template <size_t N>
  static size_t compact(std::vector<std::array<uint8_t, N>>& keys);

  PodAddresses addrs_;
  size_t compactedV4_ = 0;
  size_t compactedV6_ = 0;
};

// How queue statements are sent: the native nf_tables "queue" expression, or the xtables
// NFQUEUE target (revision 3) through nft_compat, for kernels built without the former. The
// two queue packets alike.
enum class QueueForm { kNative, kXtables };
std::string_view queueFormName(QueueForm form);
// The form the next sync sends first: what an earlier sync of this process found the kernel
// to take, or kNative before any sync. Thread-safe.
QueueForm currentQueueForm();
// Forgets what earlier syncs learned (tests only).
void resetQueueFormForTesting();

// A complete sync transaction, built from plain data, ready for NftConn::replaceRuleset:
// NEWTABLE, DELTABLE, NEWTABLE of the inet table; unless queueAll, NEWSET podips-v4 with its
// NEWSETELEM messages and the same for podips-v6; NEWCHAIN postrouting and its rules; with
// dnsWorkaround the prerouting chain and rules. Move-only.
class RulesetBatch {
 public:
  // Errors (nothing has been sent): "failed to add Set <name> : <cause>" with Code::kInternal
  // when a set or its elements cannot be queued; Code::kInternal for any other part of the
  // batch that cannot be built.
  static Result<RulesetBatch> build(RulesetConfig config, PodAddresses addrs,
                                    QueueForm form = currentQueueForm());

  const RulesetConfig& config() const { return config_; }
  const PodAddresses& addresses() const { return addrs_; }
  QueueForm queueForm() const { return form_; }
  const NftBatch& batch() const { return batch_; }
  // Whether the message with this sequence number holds a queue statement.
  bool holdsQueueStatement(uint32_t seq) const;

 private:
  RulesetBatch(RulesetConfig config, PodAddresses addrs, QueueForm form, NftBatch batch)
      : config_(std::move(config)),
        addrs_(std::move(addrs)),
        form_(form),
        batch_(std::move(batch)) {}
  RulesetConfig config_;
  PodAddresses addrs_;
  QueueForm form_;
  NftBatch batch_;
  std::vector<uint32_t> queueRuleSeqs_;
};

// Appends the prerouting chain that queues DNS queries over UDP to the open `batch`, for the
// table `table` (its family and name): NEWCHAIN prerouting (filter, hook prerouting, priority
// dstnat + 5) and its rules, each appended at the end of the chain:
//   meta l4proto != udp accept
//   meta l4proto udp udp dport != 53 accept
//   queue                                   (queueAll) or
//   ip saddr @podips-v4 queue / ip daddr @podips-v4 queue /
//   ip6 saddr @podips-v6 queue / ip6 daddr @podips-v6 queue
// The queue statements are built from config.queueNum and config.failOpen in `form`.
// Sends nothing. Returns the sequence numbers of the rules holding a queue statement; fails
// only when the batch cannot grow (out of memory).
Result<std::vector<uint32_t>> addDNSRacersWorkaroundRules(NftBatch& batch, const nftnl_table& table,
                                                          const RulesetConfig& config,
                                                          QueueForm form);

// How a sync brought the kernel's table in line with the wanted one.
enum class SyncKind {
  kUnchanged,    // the table read back as wanted: nothing was sent
  kSetsUpdated,  // table, chains, rules and sets were as wanted: one transaction replaced the
                 // elements of the sets that differed
  kReplaced,     // the whole table was replaced
};
std::string_view syncKindName(SyncKind kind);

struct SyncInfo {
  QueueForm queueForm;    // the form now installed
  bool queueFormLearned;  // this sync was the one that found out which form the kernel takes:
                          // log it once
  SyncKind kind = SyncKind::kReplaced;
};

// An inet table as the kernel holds it, in a form that compares with what a RulesetBatch
// installs: each object reduced to the attributes that decide how packets are treated. Two
// tables that compare equal queue the same packets to the same queue. Plain data.
struct TableContents {
  bool exists = false;
  uint32_t flags = 0;  // NFT_TABLE_F_*: dormant, owner
  // chain name -> hook, priority, type, policy, device, flags (base chains)
  std::map<std::string, std::string> chains;
  // set name -> flags, key and data types and lengths, size
  std::map<std::string, std::string> sets;
  // chain name -> its rules in order, each its expressions as nft --debug=netlink prints them
  // (xtables matches and targets with their info bytes)
  std::map<std::string, std::vector<std::string>> rules;
  // set name -> the keys of its elements that are a key and nothing else, sorted
  std::map<std::string, std::vector<std::vector<uint8_t>>> elements;
  // set name -> every other element of it as text, sorted; sets without one are absent. That
  // is a catch-all element (NFT_SET_ELEM_CATCHALL, no key), the end of an interval
  // (NFT_SET_ELEM_INTERVAL_END), a range (a key end), an element with data, a verdict, an
  // object, a timeout, user data or expressions. A RulesetBatch installs none of these.
  std::map<std::string, std::vector<std::string>> otherElements;

  // Everything but the bare keys is equal.
  bool sameStructure(const TableContents& other) const;
  friend bool operator==(const TableContents&, const TableContents&) = default;
};

// Reads the inet table `tableName` back from the kernel: the table, its chains, sets with
// their elements, and rules; exists is false when there is no such table. A dump that the
// ruleset's changes interrupt is read again, up to three times. Errors: the kernel's errno;
// Code::kUnavailable when the ruleset kept changing; Code::kTimeout.
Result<TableContents> readTable(NftConn& conn, std::string_view tableName);

// The table that `ruleset` installs, in the form of readTable.
TableContents wantedContents(const RulesetBatch& ruleset);

// Brings the table to `ruleset` and says how:
//  - it reads the table back (readTable); when that fails, it replaces the table;
//  - when the table found queues in the other form (QueueForm) than `ruleset`, and in one form
//    only, `ruleset` is built again in the form found, which this kernel has taken: a table
//    that an earlier process installed in the xtables form is then found as wanted;
//  - when the table is as wanted, elements included, it sends nothing (kUnchanged);
//  - when only bare keys differ, it sends one transaction that flushes and refills each set
//    whose keys differ (kSetsUpdated): no chain or rule is touched, so packets waiting in
//    the queue stay, and every packet meets either the old or the new elements;
//  - otherwise (no table, foreign or missing objects, other settings or queue form, flags such
//    as dormant, a set holding any element that is more than a key, such as a catch-all
//    element) it sends the whole table, as replaceRuleset does (kReplaced). Deleting the table
//    removes such an element whatever this kernel's flush of a set does with it.
// Errors as replaceRuleset's; on an error the kernel kept the table it had.
Result<SyncInfo> syncRuleset(NftConn& conn, RulesetBatch& ruleset);

// Replaces the table with `ruleset` in one transaction. When the kernel rejects a native queue
// statement as unknown (ENOENT), the same ruleset is built again with the xtables target and
// sent once more, and later syncs of the process use that form from the start. On any error
// the kernel kept the previous table; the error carries the kernel's errno (ENOENT is
// Code::kNotFound) and names the rejected message.
Result<SyncInfo> replaceRuleset(NftConn& conn, RulesetBatch& ruleset);

// Deletes the inet table `tableName` in a transaction of its own. A table that does not exist
// is an error with errno ENOENT (Code::kNotFound).
Status deleteTable(NftConn& conn, std::string_view tableName);

}  // namespace quellbar
