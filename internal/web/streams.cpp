// The open event streams of a server and their ticker.
#include "internal/web/streams.h"

#include <vector>

namespace tarn::web {

// Keeps the open streams by person, oldest at the front, with count_ as the total over all the
// deques, both guarded by mu_. Add makes room, stores the stream and, on its first success, starts
// the thread that calls tick about every kTick until it is told to stop. Feeds are written to or
// ended only after mu_ is released, through copies of the shared pointers.
bool Streams::Add(const std::shared_ptr<Stream>& s) {
  std::vector<std::shared_ptr<Stream>> ended;
  {
    std::lock_guard lock(mu_);
    auto& mine = byPerson_[s->person];
    while (!mine.empty() && (mine.size() >= kPerPerson || count_ >= kInAll)) {
      ended.push_back(std::move(mine.front()));
      mine.pop_front();
      --count_;
    }
    if (count_ >= kInAll) {
      // The lookup above may have just made this entry, and an empty one must not stay behind.
      if (mine.empty()) byPerson_.erase(s->person);
      return false;
    }
    s->justSent();
    mine.push_back(s);
    ++count_;
    if (!ticker_.joinable()) {
      ticker_ = std::jthread([this](std::stop_token stop) {
        std::mutex m;
        std::unique_lock l(m);
        while (!stop.stop_requested()) {
          // The condition is never true, so a wait lasts a full kTick unless a stop cuts it short.
          wake_.wait_for(l, stop, kTick, [] { return false; });
          if (!stop.stop_requested()) tick();
        }
      });
    }
  }
  // Ended outside the lock, each told why, so that its client does not take the place back at
  // once: their connections close and forget them.
  for (auto& e : ended) {
    if (auto f = e->feed.lock()) f->EndAfter("event: evicted\ndata: {}\n\n");
  }
  return true;
}

// An evicted stream has already left its deque when its connection gets here, so count_ drops only
// on a match.
void Streams::Remove(const Stream* s) {
  std::lock_guard lock(mu_);
  auto it = byPerson_.find(s->person);
  if (it == byPerson_.end()) return;
  auto& mine = it->second;
  for (auto at = mine.begin(); at != mine.end(); ++at) {
    if (at->get() == s) {
      mine.erase(at);
      --count_;
      break;
    }
  }
  if (mine.empty()) byPerson_.erase(it);
}

size_t Streams::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Streams::tick() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(count_);
    for (const auto& [person, mine] : byPerson_) all.insert(all.end(), mine.begin(), mine.end());
  }
  auto now = std::chrono::steady_clock::now();
  auto quiet = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kQuiet).count();
  for (const auto& s : all) {
    auto f = s->feed.lock();
    if (!f) continue;
    if (!s->inForce()) {
      f->EndAfter("");
    } else if (now.time_since_epoch().count() - s->sent >= quiet) {
      s->justSent();
      f->Push(": still here\n\n");
    }
  }
}

}  // namespace tarn::web
