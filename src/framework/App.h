#pragma once

// The application handle: copyable, shared by every hook, command and thread. Through it the shell reaches the
// managed records and the framework's operations.

#include <any>
#include <map>
#include <memory>
#include <typeindex>

#include "framework/Platform.h"

namespace tovrek::framework {

// Records that live as long as the application, one of each type. Filled before the loop runs, read-only after.
class ManagedState {
public:
    template<typename T>
    void manage(std::shared_ptr<T> record) { m_records[typeid(T)] = std::move(record); }

    template<typename T>
    T& get() const { return *std::any_cast<std::shared_ptr<T> const&>(m_records.at(typeid(T))); }

private:
    std::map<std::type_index, std::any> m_records;
};

class App {
public:
    App(std::shared_ptr<Platform> platform, std::shared_ptr<ManagedState const> state)
        : m_platform(std::move(platform))
        , m_state(std::move(state))
    {
    }

    template<typename T>
    T& state() const { return m_state->get<T>(); }

    Platform& platform() const { return *m_platform; }
    Platform* operator->() const { return m_platform.get(); }

private:
    std::shared_ptr<Platform> m_platform;
    std::shared_ptr<ManagedState const> m_state;
};

}
