#pragma once
// Decoding of cluster objects from the JSON the API server sends: single objects, list answers,
// watch event lines and Status answers.
//
// The cluster's defaults are applied where the wire leaves them out (NetworkPolicy policyTypes;
// protocol "TCP" of NetworkPolicy ports and container ports); unknown fields are ignored and
// fields the agent does not read (metadata.managedFields among them) are skipped. A null value
// counts as an absent field.
//
// Errors (Code::kInvalidArgument) name the kind, the object when its name has been read, and
// the field path, e.g. "decoding Pod shop/web-1: spec.containers[0].ports[1].containerPort:
// expected a 32-bit integer". An error never leaves a half-filled object behind: the object is
// returned whole or not at all. Broken JSON (unbalanced brackets, missing commas, bad strings,
// numbers or literals, trailing content) is an error wherever the decoder reads; inside a field
// that it skips, only the depth of bracket nesting is checked.
//
// Input need not be padded or NUL-terminated: it is copied into a padded buffer. Any thread may
// call these functions at any time; each thread decodes with a parser and buffer of its own,
// which are given back after a document larger than 1 MiB (unless a DecodeBufferHold of the
// thread keeps them).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clusterobjects/objects.h"

namespace quellbar {

// Keeps the calling thread's parser and buffer, however large they grow, from its construction
// to its destruction (then they are given back as usual): for a caller that decodes many large
// documents in a row, such as the pages of one list. Holds nest. Must be destroyed on the
// thread that made it.
class DecodeBufferHold {
 public:
  DecodeBufferHold();
  ~DecodeBufferHold();
  DecodeBufferHold(const DecodeBufferHold&) = delete;
  DecodeBufferHold& operator=(const DecodeBufferHold&) = delete;
};

// One object of `kind` (an item of a list, the object of a watch event, or a GET answer).
// metadata.name is required.
Result<ObjectPtr> decodeObject(Kind kind, std::string_view json);

// A list answer: {"metadata":{"resourceVersion":..,"continue":..},"items":[..]}.
struct DecodedList {
  std::string resourceVersion;
  std::string continueToken;  // empty on the last page
  std::vector<ObjectPtr> items;
  // One error per item that could not be decoded; such items are left out of `items`, the
  // rest of the list is kept. The message names the item's index (and its name when known).
  std::vector<Error> itemErrors;
};
// Fails as a whole when the answer is not JSON or not a list (items not an array, metadata of
// the wrong type); a malformed item only adds to itemErrors.
Result<DecodedList> decodeList(Kind kind, std::string_view json);

// The head of a list answer: what decodeList returns but the items. For a caller that needs
// the continue token of a page before it decodes the page: when "metadata" comes first (within
// the first 64 KiB, before "items"), as servers write lists, nothing after it is read;
// otherwise the whole answer is walked, the items only skipped. Fails when the metadata does
// not decode, or (in the second case) like decodeList when the answer is not a list; what it
// does not read is for decodeList to check.
struct ListHead {
  std::string resourceVersion;
  std::string continueToken;  // empty on the last page
};
Result<ListHead> decodeListHead(Kind kind, std::string_view json);
// The head from the first bytes of a list answer, `prefix`, when they hold its whole
// "metadata" ahead of "items" and it decodes; nullopt otherwise (not yet, or never: then
// decodeListHead of the whole answer says why).
std::optional<ListHead> decodeListHeadAtStart(Kind kind, std::string_view prefix);

// A Status object: {"kind":"Status","code":410,"reason":"Expired","message":"..."}.
struct ApiStatus {
  int32_t code = 0;
  std::string reason;
  std::string message;
};
Result<ApiStatus> decodeStatus(std::string_view json);

enum class WatchEventType { kAdded, kModified, kDeleted, kBookmark, kError };
// "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR".
std::string_view watchEventTypeName(WatchEventType type);

struct WatchEvent {
  WatchEventType type = WatchEventType::kAdded;
  // ADDED, MODIFIED, DELETED: the object (for DELETED its last state); null otherwise.
  ObjectPtr object;
  // The object's metadata.resourceVersion; for BOOKMARK the one it carries.
  std::string resourceVersion;
  // ERROR: the Status the server sent.
  ApiStatus status;
};
// One line of a watch answer: {"type":"ADDED","object":{...}}. An unknown type, a missing
// object or an object that does not decode is an error.
Result<WatchEvent> decodeWatchEvent(Kind kind, std::string_view line);

}  // namespace quellbar
