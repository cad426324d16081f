// What every child process this program starts is set up with: posix_spawn's file actions and
// attributes, owned for the length of one start. The child starts with every signal at its
// default and none blocked, whatever the parent blocks or ignores (the launcher keeps its stop
// signals blocked on every thread but its main one), so SIGTERM and Ctrl-C end it as usual.
//
//   SpawnSetup setup;
//   posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
//   posix_spawn(&pid, path, &setup.actions, &setup.attributes, argv, envp);
#pragma once

#include <spawn.h>

namespace calvadi {

struct SpawnSetup {
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
};

}  // namespace calvadi
