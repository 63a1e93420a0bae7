# Sourced by the screenshots*.sh scripts, after they set `root`: builds a screenshot walk and
# runs it under Xvfb (xcb + Mesa, so every Material component draws as on a desktop).
#   [SCREEN=WxH] run_screenshot_walk <build dir> <output dir> <walk target> [other targets to build first]
run_screenshot_walk() {
  local build=$1 out=$2 walk=$3
  shift 2
  # The developer build, as make configures build/.
  test -f "$build/build.ninja" || cmake -S "$root" -B "$build" -G Ninja -DHALCYRA_DEV_BUILD=ON
  cmake --build "$build" --target "$@" -j "${JOBS:-2}"
  local tool
  tool=$(find "$build" -type f -executable -name "$walk" | head -n1)
  mkdir -p "$out"
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 ${SCREEN:-1280x800}x24" "$tool" "$out"
}
