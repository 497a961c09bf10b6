/*
 * Reflector::run loops until stop is requested. It lists the kind when needed and hands the result
 * to the sink. It then watches from lastResourceVersion_ and feeds each event to the sink,
 * advancing the version from every event that carries one. While lastResourceVersion_ is empty,
 * the listing streams its pages through addListed and finishListing; later listings reach replace
 * in one piece. A 410 sets needList. Other failures, and watches that end quickly with nothing
 * delivered, wait on a Backoff, which a delivered event or a watch that lasts resets. The default
 * WatchSink page methods buffer the pages in listed_ for replace.
 */
#include "client/reflector.h"

#include <random>
#include <utility>

#include "client/api_client.h"
#include "client/backoff.h"

namespace quellbar {
namespace {

// A watch that ends sooner than this without bringing anything counts as a failure, so that a
// server that closes every watch at once is not asked again in a tight loop.
constexpr auto kShortWatch = std::chrono::seconds(1);

}  // namespace

// A first page discards pages kept from a listing that failed part way. When listed_ is empty the
// page's vector is moved in whole instead of element by element.
void WatchSink::addListed(std::vector<ObjectPtr> objects, bool first) {
  if (first) listed_.clear();
  if (listed_.empty()) {
    listed_ = std::move(objects);
  } else {
    listed_.insert(listed_.end(), std::make_move_iterator(objects.begin()),
                   std::make_move_iterator(objects.end()));
  }
}

// The exchange leaves listed_ empty, so the buffered objects are not kept after replace and the
// next listing starts fresh.
void WatchSink::finishListing(const std::string& resourceVersion) {
  replace(std::exchange(listed_, {}), resourceVersion);
}

Reflector::Reflector(std::shared_ptr<ApiClient> client, Kind kind, WatchSink& sink, Logger log,
                     Clock& clock)
    : Reflector(std::move(client), kind, sink, std::move(log), clock, ReflectorOptions()) {}

Reflector::Reflector(std::shared_ptr<ApiClient> client, Kind kind, WatchSink& sink, Logger log,
                     Clock& clock, ReflectorOptions options)
    : client_(std::move(client)),
      kind_(kind),
      sink_(sink),
      log_(std::move(log)),
      clock_(clock),
      options_(options) {}

void Reflector::run(std::stop_token stop) {
  const std::string_view kind = kindName(kind_);
  Backoff backoff(options_.initialBackoff, options_.maxBackoff);
  // Seeded for each run so that the watch time-outs of separate reflectors spread out.
  std::mt19937_64 rng(std::random_device{}());
  // The sleep's result is ignored; the loop condition checks stop right after.
  auto waitBackoff = [&] { clock_.sleepFor(backoff.next(), stop); };

  bool needList = true;
  // True for the first watch after a list: a 410 then means that the server expires even
  // fresh versions, and the next list waits for the back-off.
  bool freshList = false;
  while (!stop.stop_requested()) {
    if (needList) {
      // Until the first listing is complete the sink holds nothing that a page could
      // contradict: it takes each page as it comes. Later listings replace what it holds.
      const bool paged = lastResourceVersion_.empty();
      bool firstPage = true;
      ListPageHandler onPage;
      if (paged) {
        onPage = [this, &firstPage](std::vector<ObjectPtr>&& objects) {
          sink_.addListed(std::move(objects), std::exchange(firstPage, false));
        };
      }
      auto list = client_->list(kind_, stop, kListPageSize, onPage);
      // Checked before the error so that a list abandoned by stop is not logged as a failure.
      if (stop.stop_requested()) break;
      if (!list) {
        log_.error(list.error(), "Failed to list objects", "kind", kind);
        waitBackoff();
        continue;
      }
      if (auto v = log_.v(2)) {
        // Adds handedOver to the items left in the list, so a paged listing reports its full size.
        v.info("Listed objects", "kind", kind, "count", list->items.size() + list->handedOver,
               "resourceVersion", list->resourceVersion);
      }
      lastResourceVersion_ = list->resourceVersion;
      if (paged) {
        sink_.finishListing(lastResourceVersion_);
      } else {
        sink_.replace(std::move(list->items), lastResourceVersion_);
      }
      needList = false;
      freshList = true;
    }

    // Example: 300 s gives a time-out drawn from 300 to 599 s. A setting of zero or less is raised
    // to 1, so the range stays valid.
    const auto minTimeout = std::max<int64_t>(options_.minWatchTimeout.count(), 1);
    std::uniform_int_distribution<int64_t> pick(minTimeout, 2 * minTimeout - 1);
    const std::chrono::seconds timeout(std::max<int64_t>(pick(rng), 1));
    size_t delivered = 0;
    const auto started = clock_.now();
    Status s = client_->watch(
        kind_, lastResourceVersion_, timeout,
        [&](WatchEvent&& event) {
          ++delivered;
          // The version is moved out before the object goes to the sink. Bookmarks and error
          // events also advance it when they carry a version.
          std::string rv = std::move(event.resourceVersion);
          switch (event.type) {
            case WatchEventType::kAdded:
              sink_.add(std::move(event.object));
              break;
            case WatchEventType::kModified:
              sink_.update(std::move(event.object));
              break;
            case WatchEventType::kDeleted:
              sink_.remove(std::move(event.object));
              break;
            case WatchEventType::kBookmark:
            case WatchEventType::kError:
              break;
          }
          if (!rv.empty()) lastResourceVersion_ = std::move(rv);
        },
        stop);
    if (stop.stop_requested()) break;
    // Cleared on every watch end, so only the first watch after a list counts as fresh.
    const bool firstAfterList = std::exchange(freshList, false);
    if (delivered > 0) backoff.reset();
    if (s) {
      // Example: a server that closes each watch within 1 s with no events gets a back-off each
      // time. A watch that runs out its own time-out resets the back-off.
      if (delivered == 0 && clock_.now() - started < kShortWatch) {
        if (auto v = log_.v(2)) v.info("Watch ended at once", "kind", kind);
        waitBackoff();
      } else {
        backoff.reset();
      }
      continue;
    }
    if (s.error().code() == Code::kGone) {
      log_.info("Watch expired, listing again", "kind", kind, "resourceVersion",
                lastResourceVersion_, "error", s.error());
      needList = true;
      // A 410 on the fresh watch with nothing delivered waits before listing again, so a server
      // that expires even new versions is not listed in a tight loop. Any other 410 lists again at
      // once.
      if (firstAfterList && delivered == 0) waitBackoff();
      continue;
    }
    log_.error(s.error(), "Failed to watch objects", "kind", kind, "resourceVersion",
               lastResourceVersion_);
    waitBackoff();
  }
  if (auto v = log_.v(2)) v.info("Reflector stopped", "kind", kind);
}

}  // namespace quellbar
