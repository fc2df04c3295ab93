#!/usr/bin/env bash
# Builds the driver tests with ThreadSanitizer and runs the worker-thread tests under it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ZORV_TSAN_DIR:-build-tsan}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_SANITIZE=thread >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target drivers_tests drivers_sim_tests mainwindow_tests ridaro_app_tests ridaro_model_tests \
    processing_planet_tests core_tests processing_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# The parallel loop's band pool: bands handed to kept threads, nested calls and calls from several
# threads at once.
"$BUILD_DIR/tests/core/core_tests" --gtest_filter='Parallel.*' --gtest_repeat=3
# The capture session: the camera copying frames in while the writer writes and the second stage
# syncs and names the FITS files.
"$BUILD_DIR/tests/processing/processing_tests" --gtest_filter='CaptureSession.*' --gtest_repeat=2
"$BUILD_DIR/tests/drivers/drivers_tests" \
    --gtest_filter='CameraWorker*:DeviceWorker*:WorkerThread*' --gtest_repeat=2
"$BUILD_DIR/tests/drivers/sim/drivers_sim_tests" --gtest_filter='SimCamera.Frames*' --gtest_repeat=2
# The main window's controller over the real worker, and the camera snapshot the GUI reads.
"$BUILD_DIR/tests/mainwindow/mainwindow_tests" --gtest_filter='MainWorker.*' --gtest_repeat=2
# The simulator's Alpaca server: connection threads, the lock the camera's render leaves, Stop;
# the workers of the forwarded devices.
"$BUILD_DIR/tests/ridaro/app/ridaro_app_tests" --gtest_filter='RidAroServer.*:THttp.*:TDevices.*:RidAroExtWorker.*:RidAroExtFocuser.*:RidAroForwardAscom.*:RidAroForwardHooks.*' --gtest_repeat=2
# The planetary stacker's thread: intake, hand-outs, Reset, AP size changes and Destroy.
"$BUILD_DIR/tests/processing/planet/processing_planet_tests" --gtest_filter='PlanetThread.*' --gtest_repeat=2
# The sky camera: two cameras rendering while the pointing is handed over, the owner's lock
# around the render's long stretches, and the simulation state polled from several threads.
"$BUILD_DIR/tests/ridaro/model/ridaro_model_tests" --gtest_filter='SimState.*:SimCamera.TwoCameras*:SimCamera.OwnerGets*' --gtest_repeat=2
# The colour stacker: four channel threads on one gate and one shared reference, the camera thread
# feeding while the window polls, turns the wheel and resets, Destroy mid-sequence, the state
# files; the colour control over the real camera and filter-wheel workers.
cmake --build "$BUILD_DIR" -j "$(nproc)" --target processing_stack_tests mainwindow_stack_tests
"$BUILD_DIR/tests/processing/stack/processing_stack_tests" \
    --gtest_filter='ColorStackRouting.*:ColorStackThreads.*:ColorStackState.*' --gtest_repeat=2
"$BUILD_DIR/tests/mainwindow/stack/mainwindow_stack_tests" --gtest_filter='ColorStackEndToEnd.*'
# The Live stack section over a live stacker's thread: frames from the camera side, the view
# step, saves, state files and reset from the window's side.
"$BUILD_DIR/tests/mainwindow/stack/mainwindow_stack_tests" --gtest_filter='LiveStackControl.*'
# The enhancement job: its thread, the slot's states, a failure, Destroy while it enhances; the
# main window's enhancement control waiting on the real job.
cmake --build "$BUILD_DIR" -j "$(nproc)" --target processing_enhance_tests
"$BUILD_DIR/tests/processing/enhance/processing_enhance_tests" --gtest_filter='EnhanceJobTest.*' --gtest_repeat=2
"$BUILD_DIR/tests/mainwindow/stack/mainwindow_stack_tests" --gtest_filter='EnhanceControlThreads.*'
# The main window's tools: a photon-transfer run through the camera worker and the sensor host,
# the sink taking frames on the camera thread while the window ticks the analysis.
cmake --build "$BUILD_DIR" -j "$(nproc)" --target mainwindow_tools_tests
"$BUILD_DIR/tests/mainwindow/tools/mainwindow_tools_tests" --gtest_filter='ToolsControl.*' --gtest_repeat=2
# Stacking from files: the job's thread loading and stacking while it is polled, stopped during
# the dark average and mid-stack, and freed while it runs.
cmake --build "$BUILD_DIR" -j "$(nproc)" --target processing_files_tests
"$BUILD_DIR/tests/processing/files/processing_files_tests" --gtest_filter='ColorFilesJob.*:FileStackRoutines.*:FileStackModel.*'
# The sequencer's host: the writer thread queueing solved frames while the window refreshes the
# optics, and the engine's frame sink handed to and taken from the camera worker as it delivers.
cmake --build "$BUILD_DIR" -j "$(nproc)" --target mainwindow_sequence_tests
"$BUILD_DIR/tests/mainwindow/sequence/mainwindow_sequence_tests" --gtest_filter='MainSeqHostThreads.*:MainSeqHostWcsInterop.EveryLight*' --gtest_repeat=2
