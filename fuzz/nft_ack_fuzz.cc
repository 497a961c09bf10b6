// Feeds arbitrary bytes to forEachNftAck as one datagram of the nf_tables socket, copied into
// an aligned buffer like the receive buffer. Besides memory errors it traps when an answer
// carries a negative errno or an error other than the documented one comes back.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "nft/batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quellbar;
  auto buffer = std::make_unique<uint32_t[]>(size / 4 + 1);
  auto* bytes = reinterpret_cast<uint8_t*>(buffer.get());
  if (size > 0) std::memcpy(bytes, data, size);
  Status s = forEachNftAck({bytes, size}, 1234, [](const NftAck& ack) {
    if (ack.errnum < 0) __builtin_trap();
    return ack.errnum == 0;  // an error ends a transaction's walk
  });
  if (!s && s.error().code() != Code::kCorrupted) __builtin_trap();
  return 0;
}
