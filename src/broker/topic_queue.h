#pragma once

// The "$queue/" drain. The engine's TopicQueueRunner (defined in
// topic_queue.cc) waits 150 to 299 ms between passes until the engine's
// `quit` is closed; each pass that finds no other pass under way runs
// TopicQueuePass. A pass lists the queued topics and drains each one on a
// task of its own: at most as many messages as the queue held when the task
// began, each to one idle connected subscriber (the first in match order
// whose `working` flag is clear), oldest first. A message taken off a queue
// is gone even when its delivery fails.

namespace brontel::store {
class Store;
}  // namespace brontel::store

namespace brontel::broker {

class Backend;

// Runs one pass over every queued topic and returns when all of them are
// done. Blocks the caller for the whole pass.
void TopicQueuePass(store::Store& store, Backend& backend);

}  // namespace brontel::broker
