/*
 * Decodes cluster objects, whole lists, list heads, API statuses and watch-event lines from JSON
 * using simdjson's on-demand API. ObjectDecoder visits fields one by one; each visitor returns
 * false on failure and records where it failed, and the entry points turn that record into an
 * error with a context such as "Pod ns/web". Every entry point uses the calling thread's parser
 * from threadParser(). A ReleaseAtEnd hands the parser back on each return path, and
 * DecodeBufferHold raises a per-thread hold count for as long as it lives. Watch events whose
 * "object" comes before "type" are read in two passes. decodeListHead first tries a cheap textual
 * scan of the list's head and falls back to a full walk.
 */
#include "clusterobjects/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "clusterobjects/json_reader.h"
#include "clusterobjects/object_decoder.h"

namespace quellbar {
namespace decode_internal {

// The thread-local vector keeps its capacity between calls. A null label value becomes an empty
// string_view. On failure, `out` is left as it was.
bool ObjectDecoder::labels(od::value v, Labels& out) {
  // Scratch kept by the thread between calls; labels never nest, so one suffices.
  thread_local std::vector<Labels::Entry> entries_;
  entries_.clear();
  bool ok = fields(v, [&](std::string_view key, od::value val) {
    std::optional<std::string_view> s;
    if (!stringView(val, s)) return false;
    entries_.emplace_back(key, s.value_or(std::string_view()));
    return true;
  });
  if (!ok) return false;
  out = Labels::fromEntries(entries_);
  return true;
}

// A null value resets `out` and succeeds, so an absent selector stays distinct from an empty
// object, which gives a selector with no labels and no expressions. Unknown keys, both in the
// selector and inside each expression, are skipped.
bool ObjectDecoder::selector(od::value v, std::optional<LabelSelector>& out) {
  Shape shape = Shape::kNull;
  if (!expect(v, od::json_type::object, "an object", shape)) return false;
  out.reset();
  if (shape == Shape::kNull) return true;
  Labels matchLabels;
  std::vector<LabelSelectorRequirement> exprs;
  bool ok = fields(v, [&](std::string_view key, od::value val) {
    if (key == "matchLabels") return labels(val, matchLabels);
    if (key == "matchExpressions") {
      return list(val, exprs, [&](od::value e, LabelSelectorRequirement& r) {
        return fields(e, [&](std::string_view k, od::value x) {
          if (k == "key") return string(x, r.key);
          if (k == "operator") return string(x, r.operator_);
          if (k == "values") return stringList(x, r.values);
          return true;
        });
      });
    }
    return true;
  });
  if (!ok) return false;
  out.emplace(std::move(matchLabels), std::move(exprs));
  return true;
}

// The null case collapses to a default LabelSelector here.
bool ObjectDecoder::selectorOrEmpty(od::value v, LabelSelector& out) {
  std::optional<LabelSelector> s;
  if (!selector(v, s)) return false;
  out = s ? std::move(*s) : LabelSelector();
  return true;
}

// Only the kDryRunAnnotation key is examined, and only the exact string "true" sets dryRun. Values
// such as "True", true or "1" leave it false. The type check comes first so that stringView never
// sees a non-string.
bool ObjectDecoder::dryRunAnnotation(od::value v, bool& out) {
  out = false;
  return fields(v, [&](std::string_view key, od::value val) {
    if (key != kDryRunAnnotation) return true;
    // A value that is not the string "true" leaves the object enforced; it is no error.
    od::json_type type;
    if (!typeOf(val, type)) return false;
    if (type != od::json_type::string) return true;
    std::optional<std::string_view> s;
    if (!stringView(val, s)) return false;
    out = s == "true";
    return true;
  });
}

// Only the count of managedFields is kept; their contents are walked but not decoded. Annotations
// are read only for the dry-run flag, and unknown keys are ignored.
bool ObjectDecoder::meta(od::value v, ObjectMeta& m) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "name") return string(val, m.name);
    if (key == "namespace") return string(val, m.namespace_);
    if (key == "resourceVersion") return string(val, m.resourceVersion);
    if (key == "labels") return labels(val, m.labels);
    if (key == "annotations") return dryRunAnnotation(val, m.dryRun);
    if (key == "managedFields") {
      uint32_t n = 0;
      if (!elements(val, [&](od::value) {
            ++n;
            return true;
          })) {
        return false;
      }
      m.managedFields = n;
      return true;
    }
    return true;
  });
}

template <class T, class F>
ObjectPtr ObjectDecoder::build(od::value v, F decode) {
  auto obj = std::make_shared<T>();
  const bool ok = (this->*decode)(v, *obj);
  // The name is captured before `ok` is checked, so an error found later in the object still names
  // it, as objectContext and decodeList's item errors rely on.
  if (!obj->metadata.name.empty()) objectName_ = objectKey(*obj);
  if (!ok) return nullptr;
  // A nameless object fails at "metadata.name" even when every other field decoded.
  if (obj->metadata.name.empty()) {
    at("metadata.name");
    failValue("missing");
    return nullptr;
  }
  return obj;
}

ObjectPtr ObjectDecoder::object(Kind kind, od::value v) {
  switch (kind) {
    case Kind::kPod:
      return build<Pod>(v, &ObjectDecoder::pod);
    case Kind::kNamespace:
      return build<Namespace>(v, &ObjectDecoder::metaOnlyNamespace);
    case Kind::kNode:
      return build<Node>(v, &ObjectDecoder::node);
    case Kind::kNetworkPolicy:
      return build<NetworkPolicy>(v, &ObjectDecoder::networkPolicy);
    case Kind::kAdminNetworkPolicy:
      return build<AdminNetworkPolicy>(v, &ObjectDecoder::adminNetworkPolicy);
    case Kind::kBaselineAdminNetworkPolicy:
      return build<BaselineAdminNetworkPolicy>(v, &ObjectDecoder::baselineAdminNetworkPolicy);
    case Kind::kClusterNetworkPolicy:
      return build<ClusterNetworkPolicy>(v, &ObjectDecoder::clusterNetworkPolicy);
  }
  // Reached only by a Kind value outside the listed enumerators.
  failValue("unknown kind");
  return nullptr;
}

bool ObjectDecoder::status(od::value v, ApiStatus& s) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "code") return int32(val, s.code);
    if (key == "reason") return string(val, s.reason);
    if (key == "message") return string(val, s.message);
    return true;
  });
}

}  // namespace decode_internal

namespace {

namespace od = simdjson::ondemand;
using decode_internal::finishDocument;
using decode_internal::ObjectDecoder;
using decode_internal::ReleaseAtEnd;
using decode_internal::startDocument;
using decode_internal::ThreadParser;
using decode_internal::threadParser;
using simdjson::error_code;

// "Pod", or "Pod default/web" once the object's name is known.
std::string objectContext(Kind kind, const ObjectDecoder& d) {
  if (d.objectName().empty()) return std::string(kindName(kind));
  return fmt::format("{} {}", kindName(kind), d.objectName());
}

}  // namespace

// Paired with the destructor: the thread's hold count stays raised while this object lives, and
// the destructor lowers it and then calls release.
DecodeBufferHold::DecodeBufferHold() { ++threadParser().holds; }

DecodeBufferHold::~DecodeBufferHold() {
  ThreadParser& tp = threadParser();
  --tp.holds;
  tp.release();
}

Result<ObjectPtr> decodeObject(Kind kind, std::string_view json) {
  ThreadParser& tp = threadParser();
  ReleaseAtEnd release{tp};
  ObjectDecoder d;
  od::document doc;
  od::value root;
  // A document that does not start cleanly has no name to report yet, so only the kind names it.
  // Once the object is read, finishDocument also fails on content left after the root.
  if (!startDocument(d, tp, json, doc, root)) return d.error(kindName(kind));
  ObjectPtr obj = d.object(kind, root);
  if (obj == nullptr || !finishDocument(d, doc)) return d.error(objectContext(kind, d));
  return obj;
}

// Items that fail in a way that is not fatal go into itemErrors, and decoding continues with the
// next item. A fatal item failure is moved into `d` and stops the whole list, so it is reported
// with the list context.
Result<DecodedList> decodeList(Kind kind, std::string_view json) {
  ThreadParser& tp = threadParser();
  ReleaseAtEnd release{tp};
  ObjectDecoder d;
  const std::string context = fmt::format("{} list", kindName(kind));
  od::document doc;
  od::value root;
  if (!startDocument(d, tp, json, doc, root)) return d.error(context);
  DecodedList out;
  bool ok = d.fields(root, [&](std::string_view key, od::value val) {
    if (key == "metadata") {
      return d.fields(val, [&](std::string_view k, od::value x) {
        if (k == "resourceVersion") return d.string(x, out.resourceVersion);
        if (k == "continue") return d.string(x, out.continueToken);
        return true;
      });
    }
    if (key != "items") return true;
    size_t index = 0;
    ObjectDecoder item;
    return d.elements(val, [&](od::value v) {
      // The item decoder is reused, so it is reset to clear the previous item's name and error.
      item.reset();
      ObjectPtr obj = item.object(kind, v);
      if (obj != nullptr) {
        out.items.push_back(std::move(obj));
      } else if (item.fatal()) {
        d = std::move(item);
        return false;
      } else {
        // The index counts every item, including failed ones. The third item, named ns/web, gives
        // the context "Pod list: items[2] ns/web"; without a name the context is "Pod list:
        // items[2]".
        out.itemErrors.push_back(
            item.error(fmt::format("{} list: items[{}]{}{}", kindName(kind), index,
                                   item.objectName().empty() ? "" : " ", item.objectName())));
      }
      ++index;
      return true;
    });
  });
  if (!ok || !finishDocument(d, doc)) return d.error(context);
  return out;
}

namespace {

// Where the top-level member "metadata" of the object `json` lies, when it comes before
// "items" within the first kHeadScanLimit bytes (as servers write lists); nullopt otherwise,
// and for anything this scanner does not follow. Strings are skipped with their escapes;
// nothing else is checked (the page is decoded whole later).
constexpr size_t kHeadScanLimit = 64 * 1024;

// For example, {"kind":"PodList","metadata":{"resourceVersion":"42"},"items":[...]} gives
// {"resourceVersion":"42"} without walking the items.
std::optional<std::string_view> metadataAtHead(std::string_view json) {
  const size_t limit = std::min(json.size(), kHeadScanLimit);
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < limit && (json[i] == ' ' || json[i] == '\n' || json[i] == '\r' || json[i] == '\t')) {
      ++i;
    }
  };
  // Past the string that starts at i; false when it does not end within the limit.
  auto skipString = [&] {
    for (++i; i < limit; ++i) {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      if (json[i] == '\\') {
        ++i;
      } else if (json[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  // Past the value that starts at i (an object, array, string or literal).
  auto skipValue = [&] {
    if (i >= limit) return false;
    if (json[i] == '"') return skipString();
    if (json[i] != '{' && json[i] != '[') {
      while (i < limit && json[i] != ',' && json[i] != '}' && json[i] != ']') ++i;
      return i < limit;
    }
    int depth = 0;
    while (i < limit) {
      const char c = json[i];
      // Strings are skipped whole so that brackets inside them do not change the depth.
      if (c == '"') {
        if (!skipString()) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) return true;
    }
    return false;
  };
  skipSpace();
  if (i >= limit || json[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    skipSpace();
    if (i >= limit || json[i] != '"') return std::nullopt;
    const size_t keyStart = i + 1;
    if (!skipString()) return std::nullopt;
    // The key is the raw bytes between the quotes, and its escapes are not decoded.
    const std::string_view key = json.substr(keyStart, i - 1 - keyStart);
    skipSpace();
    if (i >= limit || json[i] != ':') return std::nullopt;
    ++i;
    skipSpace();
    // Reaching the items first gives up, since going on would mean scanning the whole page.
    if (key == "items") return std::nullopt;
    const size_t valueStart = i;
    if (!skipValue()) return std::nullopt;
    if (key == "metadata") return json.substr(valueStart, i - valueStart);
    skipSpace();
    // Anything other than a comma, including the closing '}' of an object that has no metadata,
    // ends the scan with nullopt.
    if (i >= limit || json[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace

namespace {
// The list's metadata object `meta`, found at the head of the answer.
Result<ListHead> decodeHeadMetadata(Kind kind, std::string_view meta) {
  ThreadParser& tp = threadParser();
  ReleaseAtEnd release{tp};
  ObjectDecoder d;
  od::document doc;
  od::value root;
  ListHead out;
  if (startDocument(d, tp, meta, doc, root) &&
      d.fields(root,
               [&](std::string_view k, od::value x) {
                 if (k == "resourceVersion") return d.string(x, out.resourceVersion);
                 if (k == "continue") return d.string(x, out.continueToken);
                 return true;
               }) &&
      finishDocument(d, doc)) {
    return out;
  }
  return d.error(fmt::format("{} list: metadata", kindName(kind)));
}
}  // namespace

std::optional<ListHead> decodeListHeadAtStart(Kind kind, std::string_view prefix) {
  std::optional<std::string_view> meta = metadataAtHead(prefix);
  // The metadata must be an object, so a value such as null yields nullopt. A metadata object that
  // fails to decode also gives nullopt, not an error.
  if (!meta || meta->empty() || meta->front() != '{') return std::nullopt;
  Result<ListHead> head = decodeHeadMetadata(kind, *meta);
  if (!head) return std::nullopt;
  return std::move(*head);
}

Result<ListHead> decodeListHead(Kind kind, std::string_view json) {
  // When the scan finds an object but it fails to decode, that error is returned and the full walk
  // is not tried.
  if (std::optional<std::string_view> meta = metadataAtHead(json);
      meta && !meta->empty() && meta->front() == '{') {
    return decodeHeadMetadata(kind, *meta);
  }
  ThreadParser& tp = threadParser();
  ReleaseAtEnd release{tp};
  ObjectDecoder d;
  const std::string context = fmt::format("{} list", kindName(kind));
  od::document doc;
  od::value root;
  if (!startDocument(d, tp, json, doc, root)) return d.error(context);
  ListHead out;
  bool ok = d.fields(root, [&](std::string_view key, od::value val) {
    if (key == "metadata") {
      return d.fields(val, [&](std::string_view k, od::value x) {
        if (k == "resourceVersion") return d.string(x, out.resourceVersion);
        if (k == "continue") return d.string(x, out.continueToken);
        return true;
      });
    }
    if (key == "items") {
      // The same check of the items' type as decodeList's, without reading them.
      ObjectDecoder::Shape shape = ObjectDecoder::Shape::kNull;
      // A null items value also passes, since expect reports the shape instead of failing on it.
      return d.expect(val, od::json_type::array, "an array", shape);
    }
    return true;
  });
  if (!ok || !finishDocument(d, doc)) return d.error(context);
  return out;
}

Result<ApiStatus> decodeStatus(std::string_view json) {
  ThreadParser& tp = threadParser();
  ReleaseAtEnd release{tp};
  ObjectDecoder d;
  od::document doc;
  od::value root;
  ApiStatus s;
  if (!startDocument(d, tp, json, doc, root) || !d.status(root, s) || !finishDocument(d, doc)) {
    return d.error("Status");
  }
  return s;
}

std::string_view watchEventTypeName(WatchEventType type) {
  switch (type) {
    case WatchEventType::kAdded:
      return "ADDED";
    case WatchEventType::kModified:
      return "MODIFIED";
    case WatchEventType::kDeleted:
      return "DELETED";
    case WatchEventType::kBookmark:
      return "BOOKMARK";
    case WatchEventType::kError:
      return "ERROR";
  }
  // Returned for a WatchEventType outside the listed enumerators.
  return "?";
}

Result<WatchEvent> decodeWatchEvent(Kind kind, std::string_view line) {
  ThreadParser& tp = threadParser();
  ReleaseAtEnd release{tp};
  ObjectDecoder d;
  od::document doc;
  od::value root;
  if (!startDocument(d, tp, line, doc, root)) {
    return d.error(fmt::format("{} watch event", kindName(kind)));
  }

  WatchEvent ev;
  std::optional<std::string> type;
  bool sawObject = false;
  bool objectDone = false;

  // ADDED, MODIFIED and DELETED take the event's resourceVersion from the decoded object. BOOKMARK
  // reads only metadata.resourceVersion and fails when it is empty. ERROR decodes a Status. A null
  // object leaves objectDone false.
  auto decodeEventObject = [&](od::value val) -> bool {
    sawObject = true;
    od::json_type t;
    if (!d.typeOf(val, t)) return false;
    if (t == od::json_type::null) return true;  // reported below as a missing object
    switch (ev.type) {
      case WatchEventType::kAdded:
      case WatchEventType::kModified:
      case WatchEventType::kDeleted:
        ev.object = d.object(kind, val);
        if (ev.object == nullptr) return false;
        ev.resourceVersion = ev.object->metadata.resourceVersion;
        break;
      case WatchEventType::kBookmark: {
        ObjectMeta m;
        if (!d.fields(val, [&](std::string_view k, od::value x) {
              return k == "metadata" ? d.meta(x, m) : true;
            })) {
          return false;
        }
        if (m.resourceVersion.empty()) {
          d.at("metadata.resourceVersion");
          return d.failValue("missing");
        }
        ev.resourceVersion = std::move(m.resourceVersion);
        break;
      }
      case WatchEventType::kError:
        if (!d.status(val, ev.status)) return false;
        break;
    }
    objectDone = true;
    return true;
  };
  auto setType = [&](od::value val) -> bool {
    // A null type leaves `type` unset, which later fails as "type missing"; an unrecognised string
    // fails here.
    if (!d.optionalString(val, type)) return false;
    if (!type) return true;
    if (*type == "ADDED") {
      ev.type = WatchEventType::kAdded;
    } else if (*type == "MODIFIED") {
      ev.type = WatchEventType::kModified;
    } else if (*type == "DELETED") {
      ev.type = WatchEventType::kDeleted;
    } else if (*type == "BOOKMARK") {
      ev.type = WatchEventType::kBookmark;
    } else if (*type == "ERROR") {
      ev.type = WatchEventType::kError;
    } else {
      return d.failValue(fmt::format("unknown event type \"{}\"", *type));
    }
    return true;
  };

  // The object can only be decoded once the type is known; when "object" comes before "type"
  // it is skipped on the first pass and read on a second one.
  bool ok = d.fields(root, [&](std::string_view key, od::value val) {
    if (key == "type") return setType(val);
    if (key == "object") {
      if (!type) {
        sawObject = true;
        return true;
      }
      return decodeEventObject(val);
    }
    return true;
  });
  // finishDocument runs before any rewind, so trailing content after the root fails even when a
  // second pass would follow.
  if (ok && !finishDocument(d, doc)) ok = false;
  if (ok && !type) {
    d.at("type");
    ok = d.failValue("missing");
  }
  // For {"object":{...},"type":"ADDED"} the first pass only notes the object. The document is then
  // rewound and walked again, decoding just "object" now that the type is known.
  if (ok && sawObject && !objectDone) {
    doc.rewind();
    if (error_code e = doc.get_value().get(root)) {
      ok = d.failJson(e);
    } else {
      ok = d.fields(root, [&](std::string_view key, od::value val) {
        return key == "object" ? decodeEventObject(val) : true;
      });
    }
  }
  // Covers both a line with no "object" key and one whose object is null.
  if (ok && !objectDone) {
    d.at("object");
    ok = d.failValue("missing");
  }
  if (!ok) {
    // For example: "Pod watch event for ns/a", or "Pod watch event" when no name was read.
    return d.error(fmt::format("{} watch event{}{}", kindName(kind),
                               d.objectName().empty() ? "" : " for ", d.objectName()));
  }
  return ev;
}

}  // namespace quellbar
