// Reaching a file one folder at a time from "/", so that no folder on the way
// can be swapped by another user between the check and the write.
#pragma once

#include <sys/types.h>

#include <string>

#include "handles.h"

/// What came of walking to a file.
enum class WalkOutcome {
    reached,         ///< `folder` is open; `name` in it is no symbolic link (it may be missing)
    missing,         ///< a folder on the way does not exist (`where`)
    not_folder,      ///< something on the way that must be a folder is not (`where`)
    untrusted,       ///< the folder `where` could be written by another user (`mode`, `owner`)
    too_many_links,  ///< more than kMaxWalkLinks symbolic links on the way
    failed,          ///< a folder could not be opened or looked at, or a link read (`where`,
                     ///< `error`)
};

/// Symbolic links followed at most on one walk.
inline constexpr int kMaxWalkLinks = 8;

/// Where a walk ended.
struct WalkResult {
    WalkOutcome outcome = WalkOutcome::failed;
    int error = 0;              ///< failed: the errno of the call
    std::string where;          ///< the folder or link concerned, as walked
    unsigned mode = 0;          ///< untrusted: the folder's mode bits
    unsigned owner = 0;         ///< untrusted: the folder's owner
    UniqueFd folder;            ///< reached: the folder that holds the file, open for reading
    std::string folder_path;    ///< reached: that folder's path, as walked ("/" for the root)
    std::string name;           ///< reached: the file's name in it
    bool through_link = false;  ///< a symbolic link led there
};

/// True when only root or the effective user can write the folder: it is
/// owned by one of them and writable by neither its group nor others (sticky
/// or not).
bool trusted_folder(const struct stat& st);

/// Walks to `path` from "/" (a relative path from the working folder), opening
/// each folder with O_NOFOLLOW from the one before it and checking it with
/// trusted_folder(): "/" itself, every folder down to the file's, and, for a
/// symbolic link on the way (a folder's or the file's own), every folder down
/// to where it leads, up to kMaxWalkLinks links. ".." steps back to the folder
/// walked through. Whoever can write none of these folders can neither swap
/// the file nor aim a link elsewhere. Prints nothing.
WalkResult walk_trusted(const std::string& path);
