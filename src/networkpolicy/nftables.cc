// The controller's side of the kernel ruleset: which addresses go into the sets, and the log
// lines of a sync and of the cleanup. Building and sending the batch is src/nft's work.
#include "networkpolicy/nftables.h"

#include <cstdint>
#include <unordered_set>

#include "networkpolicy/controller.h"
#include "nft/batch.h"
#include "nft/ruleset.h"

namespace quellbar {

RulesetConfig rulesetConfigFor(const Config& config) {
  RulesetConfig rc;
  rc.tableName = config.NFTableName;
  // The queue statement holds 16 bits: the low 16 bits of the id, so 65636 becomes 100.
  rc.queueNum = static_cast<uint16_t>(static_cast<uint64_t>(config.QueueID) & 0xFFFF);
  rc.failOpen = config.FailOpen;
  rc.queueAll = config.AdminNetworkPolicy || config.BaselineAdminNetworkPolicy;
  rc.dnsWorkaround = config.NetfilterBug1766Fix;
  return rc;
}

Result<RulesetBatch> Controller::buildNFTablesBatch() const {
  const RulesetConfig rc = rulesetConfigFor(config);
  PodAddressCollector addresses;
  if (!rc.queueAll) {
    // Many policies select the same pods: each pod's addresses are collected once. The set
    // holds the pods, so that a pod replaced in the cache meanwhile cannot free its address
    // for another one to take.
    std::unordered_set<std::shared_ptr<const Pod>> seen;
    // A snapshot of the policies first, so that the cache's lock is not held meanwhile.
    for (const ObjectPtr& obj : networkpolicyLister.cache().list()) {
      const auto policy = objectAs<NetworkPolicy>(obj);
      if (policy == nullptr) continue;
      for (const auto& pod : getLocalPodsForNetworkPolicy(policy.get())) {
        if (!seen.insert(pod).second) continue;
        for (const PodIP& ip : pod->status.podIPs) addresses.add(ip.ip);
      }
    }
  }
  return RulesetBatch::build(rc, addresses.take());
}

Status Controller::syncNFTablesRules(const Context& ctx) {
  ctx.log.info("Syncing nftables rules");
  Result<NftConn> conn = NftConn::open();
  if (!conn) return conn.error();

  Result<RulesetBatch> batch = buildNFTablesBatch();
  if (!batch) return batch.error();
  Result<SyncInfo> info = replaceRuleset(*conn, *batch);
  if (!info) {
    ctx.log.info("syncing nftables rules", "error", info.error());
    return info.error();
  }
  if (info->queueFormLearned) {
    ctx.log.info("Queue statements use the kernel's form", "form", queueFormName(info->queueForm));
  }
  return okStatus();
}

void Controller::cleanNFTablesRules(const Context& ctx) {
  Result<NftConn> conn = NftConn::open();
  if (!conn) {
    const Error& err = conn.error();
    ctx.log.infof("network policies cleanup failure, can not start nftables:{}",
                  err.cause() != nullptr ? err.cause()->message() : err.message());
    return;
  }
  Status st = deleteTable(*conn, config.NFTableName);
  if (!st) ctx.log.infof("error deleting nftables rules {}", st.error().message());
}

}  // namespace quellbar
