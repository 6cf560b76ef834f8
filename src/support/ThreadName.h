#pragma once

#include <algorithm>
#include <pthread.h>
#include <string>

namespace tovrek {

// Names the calling thread as tools that list threads (ps, top, /proc) show it, so that its work and its wake-ups
// can be told apart from the toolkit's. The kernel keeps at most 15 characters.
inline void name_this_thread(std::string name)
{
    name.resize(std::min<std::size_t>(name.size(), 15));
    pthread_setname_np(pthread_self(), name.c_str());
}

}
