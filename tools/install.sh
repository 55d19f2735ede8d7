#!/usr/bin/env bash
# Installs a build of the program for the user who runs it, as a desktop program, and removes
# that install again. tools/dev.sh install and uninstall run it; a packager runs
# `cmake --install <build> --prefix <folder>` alone instead.
#   tools/install.sh files <build folder>   the build's install rules into $PREFIX (by default
#                                           ~/.local), then the entry that starts the program
#                                           with the desktop session (~/.config/autostart)
#   tools/install.sh trust <CA file>        the CA trust step (tools/trust-ca.sh), noting the
#                                           databases where the CA was not there before
#   tools/install.sh uninstall              stops the installed program and removes every file
#                                           the install wrote, and the CA where it added it
#   tools/install.sh running                names the running instance (pid and program file);
#                                           exits with 1 when none runs
# What an install wrote is kept in $XDG_DATA_HOME/Dravik/install-record.txt (by default under
# ~/.local/share), so that uninstall needs neither the build nor the checkout that installed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
nickname="Dravik Local Signing Host CA"

fail() {
  echo "install: $*" >&2
  exit 1
}

[ -n "${HOME:-}" ] || fail "HOME is not set"
data_home=${XDG_DATA_HOME:-}
[[ $data_home == /* ]] || data_home="$HOME/.local/share"
config_home=${XDG_CONFIG_HOME:-}
[[ $config_home == /* ]] || config_home="$HOME/.config"
record="$data_home/Dravik/install-record.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The record's lines: "prefix <folder>", "file <path>", "folder <path>" (made by the install,
# removed when empty) and "ca <SHA-256 fingerprint> <NSS database folder>".
record_lines() {
  local kind=$1 line
  [ -f "$record" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    [ "${line%% *}" = "$kind" ] && printf '%s\n' "${line#* }"
  done <"$record"
  return 0
}

# The folder of the one-instance channel and the channel's socket, as the program finds them.
instance_socket() {
  local runtime=${XDG_RUNTIME_DIR:-} base
  if [[ $runtime == /* ]] && [ -d "$runtime" ] && [ ! -L "$runtime" ] && [ -O "$runtime" ] &&
    [ $((8#$(stat -c %a "$runtime") & 8#077)) -eq 0 ]; then
    echo "$runtime/tuniqueinstance_DravikPluginHost"
    return
  fi
  base=${TMPDIR:-}
  [[ $base == /* ]] || base=/tmp
  echo "$base/dravik-$(id -u)/tuniqueinstance_DravikPluginHost"
}

# "<pid> <program file>" of the process that holds the channel's socket.
running_instance() {
  local socket inode link pid
  socket=$(instance_socket)
  [ -S "$socket" ] || return 1
  # The listening socket (flag __SO_ACCEPTCON); the connections it accepted bear its path too.
  inode=$(awk -v path="$socket" 'NR > 1 && $8 == path && $4 == "00010000" { print $7; exit }' \
    /proc/net/unix)
  [ -n "$inode" ] || return 1
  for link in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$link" 2>/dev/null)" = "socket:[$inode]" ] || continue
    pid=${link#/proc/}
    pid=${pid%%/*}
    echo "$pid $(readlink "/proc/$pid/exe" 2>/dev/null || echo '?')"
    return 0
  done 2>/dev/null
  return 1
}

# Writes the record anew: the prefix, the files given, and what the record listed already
# (files of an earlier install into the same prefix, folders made, CA entries added).
write_record() {
  local prefix=$1 file
  shift
  mkdir -p "$(dirname "$record")"
  {
    echo "prefix $prefix"
    for file in "$@"; do echo "file $file"; done
    record_lines file | sed 's/^/file /'
    record_lines folder | sed 's/^/folder /'
    record_lines ca | sed 's/^/ca /'
  } | awk '!seen[$0]++' >"$record.new"
  mv -f -- "$record.new" "$record"
}

# Whether process `pid` ends within `tenths` tenths of a second.
ends_within() {
  local pid=$1 tenths=$2
  for _ in $(seq 1 "$tenths"); do
    [ -d "/proc/$pid" ] || return 0
    sleep 0.1
  done
  return 1
}

# Stops the installed program when it runs, through its launcher (SIGTERM when that does not
# reach it), and waits for its end. The running program is the installed one only when its
# file is the launcher's target, however the prefix is spelt (links, "//").
stop_installed() {
  local prefix=$1 launcher="$1/bin/DravikPluginHost" program running exe pid
  [ -L "$launcher" ] || [ -e "$launcher" ] || return 0
  program=$(readlink -f -- "$launcher") || return 0
  running=$(running_instance) || return 0
  exe=${running#* }
  [ "${exe% (deleted)}" = "$program" ] || return 0
  pid=${running%% *}
  echo "Stopping the installed program (pid $pid)"
  "$launcher" exit >/dev/null 2>&1 || true
  ends_within "$pid" 100 && return 0
  kill -TERM "$pid" 2>/dev/null || true
  ends_within "$pid" 50 && return 0
  fail "the installed program (pid $pid) did not stop"
}

install_files() {
  local build=$1 prefix file folder autostart desktop_entry='' relative earlier
  [ -f "$build/CMakeCache.txt" ] || fail "$build is not a build folder"
  build=$(cd "$build" && pwd)
  prefix=${PREFIX:-$HOME/.local}
  [[ $prefix == /* ]] || fail "PREFIX must be an absolute path: $prefix"
  prefix=${prefix%/}
  command -v cmake >/dev/null || fail "cmake is missing"
  if [ -f "$record" ]; then
    earlier=$(record_lines prefix)
    [ "$earlier" = "$prefix" ] ||
      fail "an install in $earlier is recorded in $record: run tools/dev.sh uninstall first"
  fi

  # An install into a scratch folder first lists the files, so that the record names them,
  # and the folders the real install makes, before anything is written to the prefix.
  local stage="$work/stage"
  cmake --install "$build" --prefix "$stage" >/dev/null
  local -a planned=() made=()
  while IFS= read -r file || [ -n "$file" ]; do
    relative=${file#"$stage"/}
    planned+=("$prefix/$relative")
    [[ $relative == */applications/*.desktop ]] && desktop_entry="$prefix/$relative"
    folder=$(dirname "$relative")
    while [ "$folder" != . ]; do
      [ -e "$prefix/$folder" ] || [ -L "$prefix/$folder" ] || made+=("$prefix/$folder")
      folder=$(dirname "$folder")
    done
  done <"$build/install_manifest.txt"
  [ -e "$prefix" ] || made+=("$prefix")
  [ -n "$desktop_entry" ] || fail "the build's install rules write no desktop entry"
  autostart="$config_home/autostart/$(basename "$desktop_entry")"
  [ -d "$config_home/autostart" ] || made+=("$config_home/autostart")
  [ -d "$config_home" ] || made+=("$config_home")
  folder=$(dirname "$record")
  while [[ $folder == "$HOME"/* ]] && [ ! -e "$folder" ]; do
    made+=("$folder")
    folder=$(dirname "$folder")
  done
  write_record "$prefix" "${planned[@]}" "$autostart"
  for folder in "${made[@]}"; do echo "folder $folder"; done | sort -u >>"$record"

  # A running program's file cannot be written over.
  stop_installed "$prefix"
  cmake --install "$build" --prefix "$prefix"
  local -a installed=()
  mapfile -t installed <"$build/install_manifest.txt"
  write_record "$prefix" "${installed[@]}"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop_entry"
  else
    echo "-- desktop-file-validate is missing (Debian package desktop-file-utils):" \
      "$desktop_entry is not checked"
  fi
  mkdir -p "$config_home/autostart"
  cp -- "$desktop_entry" "$autostart"
  echo "-- Installing: $autostart (starts the program with your desktop session)"
}

# The SHA-256 fingerprint of a PEM certificate, as openssl prints it.
fingerprint() {
  openssl x509 -noout -fingerprint -sha256 | sed 's/.*=//'
}

trust() {
  local ca_file=$1 added="$work/added" fp folder status=0
  [ -f "$record" ] || fail "nothing is installed: run tools/install.sh files first"
  # A database that held the install's CA already (a reinstall, perhaps of a rebuilt CA) stays
  # the install's: its entry is now this CA.
  record_lines ca | sed 's/^[^ ]* //' >"$added"
  # The databases the step did change are recorded even when another one failed.
  DRAVIK_TRUST_ADDED="$added" "$root/tools/trust-ca.sh" "$ca_file" || status=$?
  fp=$(fingerprint <"$ca_file")
  {
    grep -v '^ca ' "$record" || true
    sort -u "$added" | while IFS= read -r folder; do
      [ -z "$folder" ] || echo "ca $fp $folder"
    done
  } >"$record.new"
  mv -f -- "$record.new" "$record"
  return "$status"
}

uninstall() {
  local prefix line file folder fp db present
  if [ ! -f "$record" ]; then
    echo "install: nothing to remove: no install is recorded in $record"
    return 0
  fi
  prefix=$(record_lines prefix)
  # A record that names no single absolute prefix, or the root, is not one this script wrote.
  [[ $prefix == /?* && $prefix != *$'\n'* ]] || fail "$record names no install prefix"
  local -a files=() folders=() cas=()
  mapfile -t files < <(record_lines file)
  # The deepest folders first, each removed only when empty.
  mapfile -t folders < <(record_lines folder | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-)
  mapfile -t cas < <(record_lines ca)
  stop_installed "$prefix"
  for file in "${files[@]}"; do
    # Only what an install writes: files under the prefix and the autostart entry.
    if [[ $file != "$prefix"/* && $file != "$config_home"/autostart/*.desktop ]] ||
      [[ $file == */../* ]]; then
      echo "Kept $file: not a place the install writes"
      continue
    fi
    if [ -e "$file" ] || [ -L "$file" ]; then
      rm -f -- "$file"
      echo "Removed $file"
    fi
  done
  for line in "${cas[@]}"; do
    fp=${line%% *}
    db=${line#* }
    present=$(certutil -L -d "sql:$db" -n "$nickname" -a 2>/dev/null | fingerprint 2>/dev/null) || present=
    if [ "$present" = "$fp" ]; then
      certutil -D -d "sql:$db" -n "$nickname"
      echo "Removed the CA \"$nickname\" from $db"
    elif [ -n "$present" ]; then
      echo "Kept the CA \"$nickname\" in $db: another build's CA has replaced the installed one"
    fi
  done
  rm -f -- "$record"
  echo "Removed $record"
  for folder in "${folders[@]}" "$(dirname "$record")"; do
    if [ -d "$folder" ] && rmdir -- "$folder" 2>/dev/null; then
      echo "Removed the folder $folder"
    fi
  done
}

case "${1:-}" in
  files)
    [ $# -eq 2 ] || fail "usage: $0 files <build folder>"
    install_files "$2"
    ;;
  trust)
    [ $# -eq 2 ] || fail "usage: $0 trust <CA certificate PEM file>"
    trust "$2"
    ;;
  uninstall)
    uninstall
    ;;
  running)
    running_instance
    ;;
  *)
    echo "usage: $0 files <build folder> | trust <CA file> | uninstall | running" >&2
    exit 2
    ;;
esac
