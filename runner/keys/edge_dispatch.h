// The hand-off of key edges from the key sources' threads to the main loop, where the Dart side
// hears of them on the "corvel/ptt_hook" channel, and the pump that shows a parked main loop.
#ifndef RUNNER_KEYS_EDGE_DISPATCH_H_
#define RUNNER_KEYS_EDGE_DISPATCH_H_

#include <flutter_linux/flutter_linux.h>

#include <string>

namespace ptt_hook::edge_dispatch {

// Edges go to `channel` (borrowed until Shutdown) on the calling thread's default main context.
// Main thread.
void Init(FlMethodChannel* channel);

// Edges still queued are dropped (logged in debug mode) rather than sent on a later channel.
// Main thread; safe without Init and more than once.
void Shutdown();

// Opens the way from the key sources' threads to the main context, and starts the pump, before
// the key monitor starts. Returns false, with a warning, when its eventfd is refused. Main thread.
bool Start();

// Closes the way and stops the pump, once the key monitor has stopped. Edges still queued wait for
// DeliverPendingEdges; tasks are dropped. Main thread; safe when not started.
void Stop();

// Queues an edge of `action` and wakes the main context for it. Any thread.
void QueueEdge(std::string action, bool down);

// Delivers every queued edge now, oldest first. Main thread.
void DeliverPendingEdges();

// Runs `task` on the main context, ahead of default-priority work, after the edges queued before
// it; a task already waiting to run is not queued twice. Any thread.
void RunOnMain(void (*task)());

}  // namespace ptt_hook::edge_dispatch

#endif  // RUNNER_KEYS_EDGE_DISPATCH_H_
