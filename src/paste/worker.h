// paste_worker: the one thread that delivers texts, one job at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "base/channel.h"
#include "paste/paste_job.h"
#include "paste/platform.h"

namespace nimbra::paste {

// Spacing after every text of a batch, so targets keep up with a burst.
inline constexpr std::uint32_t BatchSpacingMs = 350;

// Runs jobs until the channel is closed and drained. Posts one PasteResult
// per Single and one QueuedPasted per Batch; a failed post is ignored.
// Runs on the calling thread.
void paste_worker(base::Receiver<PasteJob> jobs, const PostReport& post, PastePlatform& platform);

// Starts paste_worker on a detached thread that owns the platform.
void start_paste_worker(base::Receiver<PasteJob> jobs, PostReport post, std::unique_ptr<PastePlatform> platform);

// The platform of the system we were built for (defined by that backend).
std::unique_ptr<PastePlatform> make_platform();

}  // namespace nimbra::paste
