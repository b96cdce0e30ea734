// The thread tools of the module "Thread Tools": the types thread_lock and thread_event, named
// semaphores (sem_lock, sem_unlock and the container semaphore) and named pipes (pipe_set,
// pipe_wait) with which page scripts on different request threads coordinate.
#pragma once

namespace orvik {

class TagRegistry;

class ThreadTags {
public:
    // Registers the seven tags in the site being started.
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
