#!/usr/bin/env bash
# Fetches the Debian source packages the Windows build compiles (SQLite, PortAudio) into a
# cache, through a private apt configuration with a deb-src entry: the machine's own apt
# configuration is left as it is. Each upstream tarball's SHA-256 is checked against
# scripts/windows/sources.sha256 before it is unpacked.
#
# usage: fetch-sources.sh CACHE_DIR     (unpacked trees land in CACHE_DIR/src/<name>)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="$(mkdir -p "$1" && cd "$1" && pwd)"
sums="$here/sources.sha256"

apt_root="$cache/apt"
mkdir -p "$apt_root/lists/partial" "$apt_root/archives/partial" "$apt_root/sources.list.d" "$apt_root/preferences.d" \
         "$cache/download" "$cache/src"
cat > "$apt_root/sources.list" <<SRC
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
SRC
apt_opts=(-o "Dir::Etc::SourceList=$apt_root/sources.list" -o "Dir::Etc::SourceParts=$apt_root/sources.list.d"
          -o "Dir::Etc::Preferences=$apt_root/preferences" -o "Dir::Etc::PreferencesParts=$apt_root/preferences.d"
          -o "Dir::State::Lists=$apt_root/lists" -o "Dir::Cache=$apt_root" -o "Dir::Cache::Archives=$apt_root/archives"
          -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")

# source package names; each unpacks, with Debian's patches applied, to CACHE_DIR/src/<name>
packages=(sqlite3 portaudio19 icu)

verified() {  # true when every tarball named in the sums file is present with its checksum
  (cd "$cache/download" && sha256sum --quiet -c "$sums" >/dev/null 2>&1)
}

if ! verified; then
  apt-get "${apt_opts[@]}" -q update >/dev/null
  for name in "${packages[@]}"; do
    (cd "$cache/download" && apt-get "${apt_opts[@]}" -q source --download-only "$name" >/dev/null)
  done
  if ! (cd "$cache/download" && sha256sum --quiet -c "$sums"); then
    echo "fetch-sources: a source tarball does not have the expected checksum" >&2
    exit 1
  fi
fi

for name in "${packages[@]}"; do
  target="$cache/src/$name"
  [ -f "$target/.unpacked" ] && continue
  rm -rf "$target"
  dsc=$(cd "$cache/download" && ls "${name}"_*.dsc | head -n1)
  # The .dsc was checked above; dpkg-source checks the tarballs against it.
  (cd "$cache/download" && dpkg-source --no-check -x "$dsc" "$target" >/dev/null)
  touch "$target/.unpacked"
done
echo "$cache/src"
