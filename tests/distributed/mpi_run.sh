#!/bin/sh
# Runs a program on several ranks of this host and bounds the time it may take.
#
#   mpi_run.sh [--expect-failure] <seconds> <mpirun> <ranks> <program> [arguments...]
#
# With --expect-failure the job must end in time with a non-zero status: a rank that failed must bring the
# whole job down rather than leave the others waiting.
expect_failure=0
if [ "$1" = "--expect-failure" ]; then
  expect_failure=1
  shift
fi
seconds=$1
mpirun=$2
ranks=$3
shift 3

# A program that cannot start must not pass for a job that failed as expected.
if [ ! -x "$1" ]; then
  echo "mpi_run.sh: no program $1" >&2
  exit 1
fi

# mpirun refuses root unless told, and must not be told otherwise.
root_flag=
if [ "$(id -u)" -eq 0 ]; then root_flag=--allow-run-as-root; fi

start=$(date +%s)
timeout --kill-after=5 "$seconds" "$mpirun" $root_flag --oversubscribe --mca btl self,vader \
  --mca oob_tcp_if_include lo -np "$ranks" "$@"
status=$?
elapsed=$(($(date +%s) - start))

# 137 is also what mpirun gives for a rank killed by SIGKILL, so only the clock tells a timeout from it.
if [ "$status" -eq 124 ] || { [ "$status" -eq 137 ] && [ "$elapsed" -ge "$seconds" ]; }; then
  echo "mpi_run.sh: the job did not end within $seconds seconds" >&2
  exit 1
fi
if [ "$expect_failure" -eq 1 ]; then
  if [ "$status" -eq 0 ]; then
    echo "mpi_run.sh: the job succeeded although a rank failed" >&2
    exit 1
  fi
  echo "mpi_run.sh: the job ended with status $status, as it should"
  exit 0
fi
exit "$status"
