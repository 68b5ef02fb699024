#!/usr/bin/env bash
# Runs tests/slurm against a real one-node Slurm that this script starts and
# stops itself: munged, slurmctld and slurmd, configured in a temporary
# directory, on free ports, without cgroups or systemd, so that it works in a
# container. Installs Debian's slurm-wlm and munge with apt-get when they are
# missing. Stops exactly the daemons it started, by their process ids, after
# cancelling every job left on its cluster; removes the temporary directory,
# where the tests' registries live.
#
# Usage (as root, from anywhere):
#   tools/slurm-test.sh [LIBRARY [SCRIPT.R]]
# LIBRARY (or the environment variable VELMORA_LIB) is the R library holding
# the velmora to test; it is put first in R_LIBS, which the jobs inherit.
# Without either, velmora must already be found through R_LIBS. Given an R
# script (such as bench/slurm.R), runs that against the cluster instead of
# the tests.
# The last line reads "N passed, N failed, N skipped"; the exit status is
# non-zero when a test fails. Where the cluster cannot be set up (not root,
# no apt-get), it says why, counts the tests as skipped and exits 0.
set -uo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
tests=tests/slurm
started=$(date +%s)

closing() { echo "$1 passed, $2 failed, $3 skipped"; }
skip_all() {
  echo "slurm-test: skipped, $1"
  closing 0 0 "$(grep -c '^test_that(' "$tests"/test-*.R | awk -F: '{ n += $NF } END { print n }')"
  exit 0
}

[ "$(id -u)" = 0 ] || skip_all "it must run as root to start the Slurm daemons"
daemons_present() {
  for program in munged slurmctld slurmd sbatch squeue sinfo scancel; do
    command -v "$program" >/dev/null || return 1
  done
}
if ! daemons_present; then
  command -v apt-get >/dev/null || skip_all "slurm-wlm and munge are missing and there is no apt-get"
  echo "* installing slurm-wlm and munge"
  # Debian's maintainer scripts would start the system's own munge and Slurm
  # services; a policy file forbids that while the packages install.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Another install (the set-up's, or the system's own updates) may hold
  # apt's lock: wait for it, as the set-up does, rather than fail.
  apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null &&
    apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends slurm-wlm munge >/dev/null
  installed=$?
  [ "$made_policy" = 1 ] && rm -f "$policy"
  [ "$installed" = 0 ] && daemons_present || { echo "slurm-test: installing slurm-wlm and munge failed"; closing 0 1 0; exit 1; }
fi

library=${1:-${VELMORA_LIB:-}}
if [ -n "$library" ]; then
  library=$(cd "$caller" && cd "$library" && pwd) || { echo "slurm-test: no library $1"; closing 0 1 0; exit 1; }
  export R_LIBS="$library${R_LIBS:+:$R_LIBS}"
fi
Rscript -e 'invisible(find.package("velmora"))' >/dev/null 2>&1 ||
  { echo "slurm-test: velmora is not installed in R_LIBS=${R_LIBS:-}"; closing 0 1 0; exit 1; }

# Short path: munged's socket lives here, and socket paths are limited to
# about 100 characters.
work=$(mktemp -d /tmp/velmora-slurm.XXXXXX)
chmod 755 "$work"
mkdir "$work/state" "$work/spool" "$work/shared"
pids=()

stop_cluster() {
  if [ "${#pids[@]}" -gt 0 ] && kill -0 "${pids[1]:-0}" 2>/dev/null; then
    jobs=$(squeue -h -o %i 2>/dev/null)
    [ -n "$jobs" ] && scancel $jobs 2>/dev/null
    for _ in $(seq 30); do
      [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
      sleep 1
    done
  fi
  # slurmd first, so that no job step outlives it; munged last, since the
  # others authenticate through it while they shut down.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[$i]}
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap stop_cluster EXIT
trap 'exit 130' INT TERM

# Two consecutive ports on which nothing listens.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=6817
until port_free "$port" && port_free $((port + 1)); do port=$((port + 2)); done

dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1 2>/dev/null
chmod 600 "$work/munge.key"
host=$(hostname -s)
# The node as slurmd detects it (CPUs, sockets, cores, memory).
node=$(slurmd -C | head -n 1 | sed 's/ UpTime=.*//')
export SLURM_CONF="$work/slurm.conf"
# Each core takes up to four jobs (OverSubscribe): the tests keep jobs
# waiting on the cluster for a minute while others run.
cat >"$SLURM_CONF" <<EOF
ClusterName=velmora
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge.socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
OverTimeLimit=0
KillWait=2
MessageTimeout=5
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=velmora Nodes=$host Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:4
EOF

echo "* starting munged, slurmctld and slurmd on ports $port and $((port + 1))"
munged --foreground --force --key-file="$work/munge.key" --socket="$work/munge.socket" \
  --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munged.seed" \
  >"$work/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 20); do [ -S "$work/munge.socket" ] && break; sleep 0.5; done
slurmctld -D -f "$SLURM_CONF" >"$work/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$host" >"$work/slurmd.out" 2>&1 &
pids+=($!)
state=
for _ in $(seq 60); do
  state=$(sinfo -h -n "$host" -o %t 2>/dev/null)
  [ "$state" = idle ] && break
  sleep 0.5
done
if [ "$state" != idle ]; then
  echo "slurm-test: the node did not become idle (state: ${state:-none}); the daemons said:"
  tail -n 20 "$work"/munged.out "$work"/slurmctld.out "$work"/slurmd.out
  closing 0 1 0
  exit 1
fi
ready=$(date +%s)
echo "* Slurm $(sinfo -V | cut -d' ' -f2) ready in $((ready - started)) s; running ${2:-$tests}"

export VELMORA_SLURM_SHARED="$work/shared"
if [ -n "${2:-}" ]; then
  (cd "$caller" && Rscript "$2")
  exit
fi
# The runner's own count is held back: this script closes with it.
Rscript tools/run-tests.R "$tests" 2>&1 | tee "$work/tests.log" | grep -vE '^[0-9]+ passed, '

status=${PIPESTATUS[0]}
count=$(grep -E '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$work/tests.log" | tail -n 1)
echo "slurm-test: the Slurm part took $(($(date +%s) - started)) s"
if [ -z "$count" ]; then
  echo "slurm-test: the tests stopped before their count"
  closing 0 1 0
  exit 1
fi
echo "$count"
exit "$status"
