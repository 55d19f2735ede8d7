// What the thread that runs an event loop knows of it, each thread its own (defined in
// EventLoop.cpp): the loop, and the request it dispatches on that loop's thread.
#pragma once

namespace dravik {

class TConnection;
class TEventLoop;

// The loop this thread runs, and the request it dispatches on that loop's thread: when the
// request has to wait, the loop is handed on or offered (HandOffLoop), and tLoopHandedOff
// tells the loop's code on this thread that the loop is another thread's now. Once the
// request is answered, this thread takes an offered loop back that no other took, and
// otherwise has done with the loop.
extern constinit thread_local TEventLoop* tLoop;
extern constinit thread_local TConnection* tInlineRequest;
extern constinit thread_local bool tLoopHandedOff;

}  // namespace dravik
