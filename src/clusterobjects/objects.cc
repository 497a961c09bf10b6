/*
 * Implements the out-of-line parts of the cluster object records: kind names, object keys,
 * protocol names, IntOrString's number, and the parsing of CIDR and address text ahead of
 * matching. Most of it packs a pod's containers into one SharedBlock: the Builder gathers port
 * copies and per-container end indexes, build() first looks for an equal block in a small
 * per-thread cache of recent ones, and buildNew() lays out the header, the ports, then their name
 * characters.
 */
#include "clusterobjects/objects.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <type_traits>

namespace quellbar {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::kPod:
      return "Pod";
    case Kind::kNamespace:
      return "Namespace";
    case Kind::kNode:
      return "Node";
    case Kind::kNetworkPolicy:
      return "NetworkPolicy";
    case Kind::kAdminNetworkPolicy:
      return "AdminNetworkPolicy";
    case Kind::kBaselineAdminNetworkPolicy:
      return "BaselineAdminNetworkPolicy";
    case Kind::kClusterNetworkPolicy:
      return "ClusterNetworkPolicy";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to Kind.
  return "Unknown";
}

bool isNamespaced(Kind kind) { return kind == Kind::kPod || kind == Kind::kNetworkPolicy; }

Object::~Object() = default;

std::string objectKey(const Object& obj) {
  if (obj.metadata.namespace_.empty()) return obj.metadata.name;
  std::string key;
  key.reserve(obj.metadata.namespace_.size() + 1 + obj.metadata.name.size());
  key += obj.metadata.namespace_;
  key += '/';
  key += obj.metadata.name;
  return key;
}

// ---- Protocol

Protocol Protocol::fromName(std::string_view name) {
  // Matching is exact and case-sensitive: "tcp" or "" gives kUnsupported.
  if (name == "TCP") return Protocol(Value::kTCP);
  if (name == "UDP") return Protocol(Value::kUDP);
  if (name == "SCTP") return Protocol(Value::kSCTP);
  return Protocol(Value::kUnsupported);
}

std::string_view Protocol::name() const {
  switch (value_) {
    case Value::kTCP:
      return "TCP";
    case Value::kUDP:
      return "UDP";
    case Value::kSCTP:
      return "SCTP";
    case Value::kUnsupported:
      break;
  }
  return "unsupported";
}

// ---- PodContainers

// The block holds ports as plain bytes and frees them without running destructors.
static_assert(std::is_trivially_copyable_v<ContainerPort> &&
              std::is_trivially_destructible_v<ContainerPort>);
static_assert(alignof(ContainerPort) <= 8);

namespace {

// Bytes of the count and the end indexes of `containers` containers, padded so that the ports
// after them are aligned.
size_t headerBytes(size_t containers) {
  // Rounds up to a multiple of the port alignment: with 2 containers the three words take 12
  // bytes, which an 8-byte alignment pads to 16.
  const size_t bytes = (1 + containers) * sizeof(uint32_t);
  return (bytes + alignof(ContainerPort) - 1) / alignof(ContainerPort) * alignof(ContainerPort);
}

}  // namespace

size_t PodContainers::size() const { return block_ ? header()[0] : 0; }

const ContainerPort* PodContainers::portArray() const {
  return reinterpret_cast<const ContainerPort*>(block_.data() + headerBytes(header()[0]));
}

std::span<const ContainerPort> PodContainers::ports() const {
  if (!block_) return {};
  const uint32_t n = header()[0];
  return {portArray(), n == 0 ? 0 : header()[n]};
}

Container PodContainers::operator[](size_t i) const {
  const uint32_t* ends = header() + 1;
  // A container's ports run from the previous end index (0 for the first) to its own: for ends {2,
  // 2, 5}, container 1 is empty and container 2 holds ports 2 to 4.
  const uint32_t first = i == 0 ? 0 : ends[i - 1];
  return Container{std::span<const ContainerPort>(portArray() + first, ends[i] - first)};
}

size_t PodContainers::heapBytes() const {
  if (!block_) return 0;
  std::span<const ContainerPort> all = ports();
  size_t chars = 0;
  for (const ContainerPort& p : all) chars += p.name.size();
  return SharedBlock::kOverhead + headerBytes(size()) + all.size_bytes() + chars;
}

PodContainers::Builder::Builder(const PodContainers& from) {
  for (Container c : from) {
    addContainer();
    for (const ContainerPort& p : c.ports) addPort(p);
  }
}

void PodContainers::Builder::addContainer() {
  // The new container's end starts at the current port count, that is with no ports; addPort()
  // raises it.
  ends_.push_back(static_cast<uint32_t>(ports_.size()));
}

void PodContainers::Builder::addPort(const ContainerPort& port) {
  if (ends_.empty()) addContainer();
  ports_.push_back(port);
  ++ends_.back();
}

void PodContainers::Builder::clearLastContainer() {
  if (ends_.empty()) return;
  // Cuts the ports back to where the last container began; the container stays, now empty.
  const uint32_t first = ends_.size() == 1 ? 0 : ends_[ends_.size() - 2];
  ports_.resize(first);
  ends_.back() = first;
}

void PodContainers::Builder::clear() {
  ports_.clear();
  ends_.clear();
}

bool PodContainers::Builder::sameAs(const PodContainers& c) const {
  // Checked first: cache slots still default-constructed have no block, whose header() must not be
  // read.
  if (c.size() != ends_.size()) return false;
  const uint32_t* ends = c.header() + 1;
  if (!std::equal(ends_.begin(), ends_.end(), ends)) return false;
  return std::ranges::equal(ports_, c.ports(), [](const ContainerPort& a, const ContainerPort& b) {
    return a.containerPort == b.containerPort && a.protocol == b.protocol && a.name == b.name;
  });
}

PodContainers PodContainers::Builder::build() const {
  if (ends_.empty()) return PodContainers();
  // A few blocks per thread, kept alive by this cache until newer ones push them out.
  constexpr size_t kRecent = 8;
  // Per-thread, so no lock is needed; a hit returns a copy sharing the cached block, and a miss
  // overwrites slots in round-robin order.
  thread_local std::array<PodContainers, kRecent> recent;
  thread_local size_t next = 0;
  for (const PodContainers& c : recent) {
    if (sameAs(c)) return c;
  }
  PodContainers out = buildNew();
  recent[next] = out;
  next = (next + 1) % kRecent;
  return out;
}

PodContainers PodContainers::Builder::buildNew() const {
  PodContainers out;
  size_t chars = 0;
  for (const ContainerPort& p : ports_) chars += p.name.size();
  const size_t header = headerBytes(ends_.size());
  const size_t portBytes = ports_.size() * sizeof(ContainerPort);
  SharedBlock block = SharedBlock::allocate(header + portBytes + chars);
  std::byte* data = block.mutableData();
  // Zeroing the header also fills the padding after the end indexes.
  std::memset(data, 0, header);
  auto* words = reinterpret_cast<uint32_t*>(data);
  words[0] = static_cast<uint32_t>(ends_.size());
  std::memcpy(words + 1, ends_.data(), ends_.size() * sizeof(uint32_t));
  auto* ports = reinterpret_cast<ContainerPort*>(data + header);
  char* text = reinterpret_cast<char*>(data + header + portBytes);
  for (const ContainerPort& p : ports_) {
    if (!p.name.empty()) std::memcpy(text, p.name.data(), p.name.size());
    // Each port's name is pointed at its copy inside the block, so the builder's views may go away
    // after build().
    new (ports++) ContainerPort{std::string_view(text, p.name.size()), p.containerPort, p.protocol};
    text += p.name.size();
  }
  out.block_ = std::move(block);
  return out;
}

// ---- Pod

std::shared_ptr<const Pod> Pod::withoutManagedFields(std::shared_ptr<const Pod> pod) {
  if (pod == nullptr || pod->metadata.managedFields == 0) return pod;
  auto copy = std::make_shared<Pod>(*pod);
  copy->metadata.managedFields = 0;
  return copy;
}

int32_t IntOrString::intValue() const {
  if (type == Type::kInt) return intVal;
  std::string_view s = strVal;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Text with no digit after the optional sign, such as "web", "-" or "", spells no number and
  // gives 0.
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  int64_t v = 0;
  // Trailing characters, as in "80a", and numbers beyond 64 bits also give 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  // Negating before the range check lets -2147483648 fit while 2147483648 gives 0.
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

void IPBlock::parseRanges() {
  // A text that fails to parse stays nullopt, so the ranges keep the index order of their texts.
  cidrRange = parseCIDR(cidr);
  exceptRanges.clear();
  exceptRanges.reserve(except.size());
  for (const std::string& e : except) exceptRanges.push_back(parseCIDR(e));
  rangesParsed = true;
}

void AdminNetworkPolicyEgressPeer::parseRanges() {
  networkRanges.clear();
  networkRanges.reserve(networks.size());
  for (const std::string& n : networks) networkRanges.push_back(parseCIDR(n));
  networkRangesParsed = true;
}

void NodeStatus::parseAddresses() {
  ips.clear();
  for (const NodeAddress& a : addresses) {
    std::optional<IPAddr> ip = parseIP(a.address);
    // Host names and other non-IP text are skipped, and a repeated IP is dropped, keeping
    // first-seen order.
    if (!ip || std::find(ips.begin(), ips.end(), *ip) != ips.end()) continue;
    ips.push_back(*ip);
  }
  if (ips.capacity() != ips.size()) ips.shrink_to_fit();
}

bool ClusterNetworkPolicyProtocol::evaluable() const {
  // An unknown member, or none of the four known ones, makes the entry unevaluable;
  // destinationNamedPort alone suffices.
  if (unknownMember || !(tcp || udp || sctp || destinationNamedPort)) return false;
  for (const auto* p : {&tcp, &udp, &sctp}) {
    if (p->has_value() && !(*p)->evaluable()) return false;
  }
  return true;
}

void ClusterNetworkPolicyEgressPeer::parseRanges() {
  networkRanges.clear();
  // networks left out or null yields no ranges, yet still marks them parsed.
  if (networks) {
    networkRanges.reserve(networks->size());
    for (const std::string& n : *networks) networkRanges.push_back(parseCIDR(n));
  }
  networkRangesParsed = true;
}

}  // namespace quellbar
