#!/usr/bin/env bash
# Makes the arm64 sysroot the cross build compiles against and qemu runs the programs in:
# Debian's arm64 packages of every library we use, with their dependencies, and the arm64
# programs the service drives (sox, and jt9 with the libraries it needs), downloaded through an
# apt configuration of its own (arm64 only, an empty package database: the machine's apt
# sources, its architectures and its installed packages stay as they are) and unpacked into
# CACHE/sysroot. apt checks every .deb against the archive's signed index before it is kept.
#
# The sysroot also gets a package database of its own (CACHE/sysroot/var/lib/dpkg) that lists
# what was unpacked, so that dpkg-shlibdeps can name the arm64 packages the programs need.
#
# usage: fetch-sysroot.sh CACHE_DIR [--desktop]     prints the sysroot's path
#   --desktop  also WebKitGTK's arm64 development packages (the launcher's window)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="$(mkdir -p "$1" && cd "$1" && pwd)"
desktop=0
[ "${2:-}" = "--desktop" ] && desktop=1
sysroot="$cache/sysroot"
apt_root="$cache/apt"

# What the build links and the tests run against; what the service drives at run time.
build_packages=(libc6-dev libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev
                libsqlite3-dev libssl-dev libicu-dev portaudio19-dev libgtest-dev libgmock-dev)
run_packages=(sox libfftw3-single3 libqt5core5a libgfortran5 libgomp1)
# jt9 comes from wsjtx, whose other dependencies (Qt's widgets, multimedia, Hamlib, ...) serve
# only the WSJT-X window: it is taken without them.
bare_packages=(wsjtx)

# A sysroot made from the same lists (with WebKitGTK's packages, when asked for) is reused.
base="${build_packages[*]} ${run_packages[*]} ${bare_packages[*]}"
want="$base"
[ $desktop = 1 ] && want="$base libwebkit2gtk-4.1-dev"
if [ -f "$sysroot/.complete" ]; then
  have=$(cat "$sysroot/.complete")
  if [ "$have" = "$want" ] || [ "$have" = "$base libwebkit2gtk-4.1-dev" ]; then
    echo "$sysroot"
    exit 0
  fi
fi

mkdir -p "$apt_root/lists/partial" "$apt_root/archives/partial" "$apt_root/sources.list.d" \
         "$apt_root/preferences.d" "$apt_root/apt.conf.d"
cat > "$apt_root/sources.list" <<SRC
deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
SRC
: > "$apt_root/status"
apt_opts=(-o "APT::Architecture=arm64" -o "APT::Architectures::=arm64"
          -o "Dir::Etc::SourceList=$apt_root/sources.list" -o "Dir::Etc::SourceParts=$apt_root/sources.list.d"
          -o "Dir::Etc::Preferences=$apt_root/preferences" -o "Dir::Etc::PreferencesParts=$apt_root/preferences.d"
          -o "Dir::Etc::Parts=$apt_root/apt.conf.d"
          -o "Dir::State::Lists=$apt_root/lists" -o "Dir::State::status=$apt_root/status"
          -o "Dir::State::extended_states=$apt_root/extended_states"
          -o "Dir::Cache=$apt_root" -o "Dir::Cache::Archives=$apt_root/archives"
          -o "APT::Install-Recommends=false" -o "APT::Install-Suggests=false"
          -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
# The machine's apt lock (QM_APT_LOCK) is held around each apt-get, though these touch only
# the cache's own files.
locked() { if [ -n "${QM_APT_LOCK:-}" ]; then flock "$QM_APT_LOCK" "$@"; else "$@"; fi; }
extra=()
[ $desktop = 1 ] && extra+=(libwebkit2gtk-4.1-dev)

locked apt-get "${apt_opts[@]}" -q update >/dev/null
# The closure of the packages above as arm64 .debs (the database is empty, so everything they
# need down to libc6 is fetched), then the bare ones alone.
rm -f "$apt_root/archives/"*.deb
locked apt-get "${apt_opts[@]}" -q -y install --download-only "${build_packages[@]}" "${run_packages[@]}" "${extra[@]}" >/dev/null
(cd "$apt_root/archives" && locked apt-get "${apt_opts[@]}" -q download "${bare_packages[@]}" >/dev/null)
(cd "$apt_root/archives" && for deb in "${bare_packages[@]}"; do
   # apt-get download checks the file against the index too; the name must be the one expected
   ls "${deb}"_*_arm64.deb >/dev/null
 done)

# Unpack into a fresh tree with Debian's merged /usr layout (/lib is usr/lib, ...).
rm -rf "$sysroot.new"
mkdir -p "$sysroot.new/usr/bin" "$sysroot.new/usr/sbin" "$sysroot.new/usr/lib" \
         "$sysroot.new/var/lib/dpkg/info" "$sysroot.new/var/lib/dpkg/updates"
for d in bin sbin lib; do ln -s "usr/$d" "$sysroot.new/$d"; done
printf 'amd64\narm64\n' > "$sysroot.new/var/lib/dpkg/arch"
echo 1 > "$sysroot.new/var/lib/dpkg/info/format"  # file names with the architecture (pkg:arm64.list)
: > "$sysroot.new/var/lib/dpkg/status"
control="$cache/control.tmp"
for deb in "$apt_root/archives/"*.deb; do
  # The package's entry in the sysroot's database: its control fields, its file list (as paths
  # in the finished sysroot), its shlibs and symbols files.
  rm -rf "$control" && mkdir -p "$control"
  dpkg-deb -e "$deb" "$control"
  name=$(sed -n 's/^Package: //p' "$control/control")
  arch=$(sed -n 's/^Architecture: //p' "$control/control")
  key="$name"
  grep -qx 'Multi-Arch: same' "$control/control" && key="$name:$arch"
  { sed '/^Package:/a Status: install ok installed' "$control/control"; echo; } >> "$sysroot.new/var/lib/dpkg/status"
  dpkg-deb --fsys-tarfile "$deb" | tar -xv --keep-directory-symlink --no-same-owner -C "$sysroot.new" \
    | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d' -e "s|^|$sysroot|" > "$sysroot.new/var/lib/dpkg/info/$key.list"
  for f in shlibs symbols; do
    [ -f "$control/$f" ] && cp "$control/$f" "$sysroot.new/var/lib/dpkg/info/$key.$f"
  done
done
rm -rf "$control"

# Links that point at absolute paths (/usr/lib/..., /etc/alternatives/...) are made relative,
# so that they resolve inside the sysroot.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  rel=$(realpath -m --relative-to="$(dirname "$link")" "$sysroot.new$target")
  ln -sfn "$rel" "$link"
done < <(find "$sysroot.new" -type l -lname '/*' -print0)

# Every library a program or library of the sysroot needs must be in it.
bash "$here/check-sysroot.sh" "$sysroot.new" usr/bin/jt9 usr/bin/sox

ls "$apt_root/archives/"*.deb | sed 's|.*/||' > "$sysroot.new/.packages"
echo "$want" > "$sysroot.new/.complete"
rm -rf "$sysroot"
mv "$sysroot.new" "$sysroot"
echo "$sysroot"
