#pragma once

// Telling when one file in a folder has been written, without looking again and again.

#include <filesystem>
#include <string>

#include "support/FileDescriptor.h"

namespace tovrek {

class FileWriteWatch {
public:
    // Watches `folder` for `name` being written in place or renamed into place. A folder that does not exist (yet),
    // or a system without such watches, gives a watch that never tells: the caller's own polling is all there is.
    FileWriteWatch(std::filesystem::path const& folder, std::string name);

    // Readable when the folder has something to report, for poll(); -1 when nothing is watched.
    int fd() const { return m_fd.get(); }

    // Takes what the folder has reported so far; true when the file may have been written since the last call.
    // Never blocks.
    bool written();

private:
    FileDescriptor m_fd;
    std::string m_name;
};

}
