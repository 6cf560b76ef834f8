#pragma once

// One running copy per desktop session: the toolkit's application object, unique over the session bus under the
// configuration's identifier. Without a session bus every launch runs on its own.

#include <functional>
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace tovrek::framework::gtk {

class SingleInstance {
public:
    enum class Role {
        Primary,   // this process is the running copy
        Secondary, // another copy runs in this session
        Alone,     // no session bus: nothing to be unique on
    };

    explicit SingleInstance(std::string identifier);
    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    // Decides this process's role; on_activate runs (main thread) whenever a later launch hands over to this one.
    // Main thread, before the loop runs.
    Role claim(std::function<void()> on_activate);

    // Secondary: asks the running copy to come forward, and waits until the request has left.
    void hand_over();

    // Primary: gives the name up now, so that a new image of this program (a restart) can claim it.
    void release();

private:
    std::string m_identifier;
    GtkApplication* m_application = nullptr;
    std::function<void()> m_on_activate;
};

}
