// The hand-off of key edges from the key sources' threads to the main loop, where the Dart side
// hears of them on the "corvel/ptt_hook" channel, and the pump that shows a parked main loop.
#ifndef RUNNER_EDGE_DISPATCH_H_
#define RUNNER_EDGE_DISPATCH_H_

#include <flutter_linux/flutter_linux.h>

#include <string>

namespace ptt_hook::edge_dispatch {

// Edges go to `channel` (borrowed until Shutdown) on the calling thread's default main context.
// Main thread.
void Init(FlMethodChannel* channel);

// Edges still queued are dropped (logged in debug mode) rather than sent on a later channel.
// Main thread; safe without Init and more than once.
void Shutdown();

// The context edges are delivered on; null outside Init/Shutdown.
GMainContext* MainContext();

// Queues an edge of `action` and wakes the main context for it. Any thread.
void QueueEdge(std::string action, bool down);

// Delivers every queued edge now, oldest first. Main thread.
void DeliverPendingEdges();

// Runs `callback` once on the main context, ahead of default-priority work. Any thread.
void RunOnMain(GSourceFunc callback);

// The 8 ms pump: in debug mode it reports the gaps that show a parked main loop. Main thread.
void StartPump();
void StopPump();

}  // namespace ptt_hook::edge_dispatch

#endif  // RUNNER_EDGE_DISPATCH_H_
