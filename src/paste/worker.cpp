/*
 * Runs the paste worker. paste_worker takes jobs from the channel in order: it pastes a Single and
 * posts its result, or pastes each text of a Batch with a fixed pause after every one and then
 * posts one summary. start_paste_worker moves the receiver, the post callback and the platform
 * into a detached thread, so the platform lives exactly as long as that loop.
 */
#include "paste/worker.h"

#include <thread>
#include <type_traits>
#include <utility>

#include "paste/paste.h"

namespace nimbra::paste {

void paste_worker(base::Receiver<PasteJob> jobs, const PostReport& post, PastePlatform& platform) {
  while (auto job = jobs.receive()) {
    std::visit(
        [&](auto& j) {
          using T = std::decay_t<decltype(j)>;
          if constexpr (std::is_same_v<T, Single>) {
            const auto result = paste_text(platform, j.text, j.method, j.paste);
            (void)post(WorkerReport{WorkerReport::Kind::PasteResult, result});
          } else {
            // Per-text outcomes of a batch are not reported; the user sees
            // one line for the whole queue.
            for (const auto& text : j.texts) {
              (void)paste_text(platform, text, j.method, true);
              // The pause also follows the last text, so the summary report arrives BatchSpacingMs
              // after the final paste.
              platform.sleep_ms(BatchSpacingMs);
            }
            (void)post(WorkerReport{WorkerReport::Kind::QueuedPasted, {}});
          }
        },
        *job);
  }
}

void start_paste_worker(base::Receiver<PasteJob> jobs, PostReport post, std::unique_ptr<PastePlatform> platform) {
  std::thread([jobs = std::move(jobs), post = std::move(post), platform = std::move(platform)]() mutable {
    paste_worker(std::move(jobs), post, *platform);
  }).detach();
}

}  // namespace nimbra::paste
