#!/bin/sh
# Sets up the machine, builds everything twice (normal, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole test suite
# on each build, then runs the tests of the concurrency layers under
# ThreadSanitizer, then the fuzz lane (scripts/fuzz.sh), then the Windows
# build under Wine (scripts/test-windows.sh).
# Exits non-zero on any failure.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
./scripts/setup.sh

JOBS="$(nproc)"
status=0

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
(cd build && ctest -j "$JOBS" --output-on-failure --timeout 300) || status=1

# The README's main command builds quiral alone, without tests: keep that true.
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_TESTS=OFF -DQUIRAL_BENCH=OFF >/dev/null
cmake --build build-app -j "$JOBS" --target quiral || status=1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIRAL_SANITIZE=ON -DQUIRAL_BENCH=OFF
cmake --build build-asan -j "$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest -j "$JOBS" --output-on-failure --timeout 600) || status=1

# ThreadSanitizer: only the concurrency layers' test programs are built and
# run. When a layer adds threaded code, add its test programs and suites here.
# The two sync-run tests, the helper's client-request test and the backup
# tool test, in Python, drive instrumented programs (helper, tools):
# a race they report ends those with a non-zero code, which the tests see.
TSAN_TARGETS="zo_run_loop_core_test zo_run_loop_test zo_threads_test zo_locks_test zo_notifications_test zo_runtime_test async_perform_pool_test async_proxy_test async_operation_test async_queue_test tressel_session_test tressel_filter_test tressel_fault_test engine_pull_test engine_road_test engine_device_manager_test engine_road_device_test engine_store_test engine_road_store_test engine_sync_test engine_negotiation_test engine_pull_changes_test zo_distributed_notifications_test zo_note_peer wendrel_connection_test wendrel_devices_test wendrel_files_test wendrel_pieces_test wendrel_backup_files_test wendrel_lock_holder handset_sim_test sync_messages_test syncclient_whole_sync_test syncclient_runs_test syncclient_faults_test syncclient_talker_test syncclient_note_observer synctool_tool_test sorrindel_test_tool synctool_end_to_end_test_deps dunmarch_tool_test_deps devicehelper_parent_test_deps crashcopy_wr_test mailstore_library_test parvex_link_test tressel_plans_test tressel_framework_child"
TSAN_TESTS='^(RunLoopCore|ZoRunLoop|ZoPerform|ZoThread|ZoLock|ZoNotificationCenter|Runtime|KeyValueObserving|AYPerformPool|IRLProxy|QLOAYOperation|QLOAYTimer|QLOAYQueue|SessionTest|FilterTest|FaultTest|Pull|Road|DeviceManager|RoadDevice|Store|RoadStore|Sync|SimPhoneScenario|Negotiation|ManagerNegotiation|PullChanges|DistributedCenter|Folders/DistributedFolder|Connection|Links/ConnectionOverLink|Reasons/HelloRefusal|Frames/HostileFrame|Devices|Locks|Endings/LockHandover|Folders/LockFolder|Pieces|Paths/PieceDestination|BackupFiles|Paths/EscapingPaths|HandsetSim|Reasons/HandsetSimRefusal|SyncMessages|WholeSync|SyncRuns|Codes/SyncFaults|Codes/LinkEndings|SyncWireTalker|SyncClient|DriverHelpers|ToolTest|ToolOverTcp|Loading|Copies|Transport|Link|Plans|WRCopier)\.|^(synctool_end_to_end_test|devicehelper_sync_runs_test|devicehelper_client_requests_test|dunmarch_tool_test)$'
# Without address-space randomisation: some kernels randomise more than
# ThreadSanitizer's memory layout allows.
NO_ASLR=""
if setarch "$(uname -m)" -R true 2>/dev/null; then NO_ASLR="setarch $(uname -m) -R"; fi
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRAL_TSAN=ON -DQUIRAL_BENCH=OFF
# shellcheck disable=SC2086
cmake --build build-tsan -j "$JOBS" --target $TSAN_TARGETS
# shellcheck disable=SC2086
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   $NO_ASLR ctest -j "$JOBS" -R "$TSAN_TESTS" --no-tests=error --output-on-failure --timeout 600) || status=1

# The fuzz lane, when clang is there (setup.sh installs it): every fuzz target
# for a minute from its corpus, each library it links instrumented; a fault
# fails the run.
if command -v clang++ >/dev/null 2>&1; then
  ./scripts/fuzz.sh || status=1
else
  echo "test.sh: no clang, the fuzz lane is skipped" >&2
fi

# The Windows build (quiral.exe, the simulators and the tests that make sense
# there), cross-built with MinGW-w64 and run under Wine.
./scripts/test-windows.sh || status=1

exit $status
