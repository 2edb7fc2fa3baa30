#!/usr/bin/env bash
# The long sending runs through the real program, once, with their counts on standard output:
# many kill -9 trials while 20 messages are being sent (TRIALS, default 20), and a 20 MB message
# to an SMTP peer that reads 100 kB/s. Usage: tests/tools/send_trials.sh [build folder]
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/../.."
export TEVRA_BUILD_DIR=$build TEVRA_SOURCE_DIR=$PWD
TEVRA_SEND_KILL_TRIALS=${TRIALS:-20} TEVRA_SEND_SLOW_UPLINK=1 \
  "$build/itest_app" --gtest_filter='SendRecovery.a_kill*:SendRecovery.a_slow*'
