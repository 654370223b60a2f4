#!/usr/bin/env bash
# Builds oneTBB with ThreadSanitizer and installs it under OUTDIR/install, for
# the ThreadSanitizer test build to link against.
#
# Why: the libtbb that Debian ships is not instrumented. TBB hands tasks from
# one thread to another through its own atomics and futex waits, which TSan
# cannot see, so every parallel loop looks like a race between the thread that
# prepared the data and the worker that reads it (and TBB's recycled task
# memory looks like races inside TBB). Suppressions cannot tell those apart
# from real races, since our loop bodies always run below TBB frames. So we
# build the very version that is installed, from Debian's own source package,
# with -fsanitize=thread; then TSan sees every hand-off and reports only races
# that are really there.
#
# The source comes through apt with a private list directory: the machine's
# apt set-up is left as it is.
set -euo pipefail

out=$(realpath -m "${1:?usage: build_tsan_tbb.sh OUTDIR}")
package=$(dpkg-query -W -f='${source:Package}' libtbb-dev)
version=$(dpkg-query -W -f='${source:Version}' libtbb-dev)
stamp="$out/install/.built-from"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$package $version" ]; then
  exit 0
fi
echo "building $package $version with ThreadSanitizer in $out"
rm -rf "$out"
apt_dir="$out/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

# The machine's Debian/Ubuntu package sources, as source-package sources.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  awk -v RS= -v ORS='\n\n' '/debian|ubuntu/' "$f" |
    sed 's/^Types:.*/Types: deb-src/' >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] || continue
  grep -E '^deb[[:space:]].*(debian|ubuntu)' "$f" | sed 's/^deb[[:space:]]/deb-src /' \
    >"$apt_dir/sources.list.d/$(basename "$f").list" || true
done
apt=(apt-get -q -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
# A source without source packages only warns; the download below says if
# nothing was found.
"${apt[@]}" update >"$out/apt.log" 2>&1 || true
cd "$out"
if ! "${apt[@]}" source --download-only "$package=$version" >>"$out/apt.log" 2>&1; then
  cat "$out/apt.log" >&2
  echo "could not download the source of $package $version" >&2
  exit 1
fi
dpkg-source -x ./*.dsc src >"$out/unpack.log" 2>&1 || { cat "$out/unpack.log" >&2; exit 1; }

# Only the task scheduler library; no tests, examples or allocator.
cmake -S src -B obj -G Ninja -Wno-dev -Wno-deprecated -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF \
  -DTBBMALLOC_BUILD=OFF -DTBB_ENABLE_IPO=OFF \
  -DCMAKE_INSTALL_PREFIX="$out/install" -DCMAKE_INSTALL_LIBDIR=lib >"$out/configure.log"
cmake --build obj -j "${JOBS:-$(nproc)}" >"$out/build.log"
cmake --install obj >"$out/install.log"
echo "$package $version" >"$stamp"
