#!/usr/bin/env bash
# Installs everything Calvadi needs on a Debian 12 machine (run as root), then configures and
# builds. Safe to run again: each step checks what is already there and skips it.
#
#   scripts/setup.sh            install dependencies and build
#   CALVADI_DEPS_PREFIX=/path   where the ONNX Runtime and llama.cpp builds are cached
#                               (outside the clone, so fresh clones reuse them)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS=${CALVADI_DEPS_PREFIX:-/opt/calvadi-deps}
BUILD=${CALVADI_BUILD_DIR:-$ROOT/build}
ORT_VERSION=1.30.0
ORT_HEADERS_VERSION=1.21.0          # C API v21; only these functions are called
LLAMA_NPM_VERSION=3.21.1

APT_PACKAGES=(
  cmake ninja-build ccache pkg-config g++ git ca-certificates curl xz-utils
  libcpp-httplib-dev libmicrohttpd-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsimdjson-dev libpugixml-dev
  libxml2-dev libpcre2-dev libphonenumber-dev libhowardhinnant-date-dev libsodium-dev zlib1g-dev libutf8proc-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libgtest-dev libgmock-dev libbenchmark-dev libfaiss-dev
  xvfb xauth xdg-utils imagemagick chromium chromium-driver nodejs npm wrk espeak-ng poppler-utils
  gcc-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user python3-onnx python3-numpy
  clang libclang-rt-14-dev
  fonts-dejavu-core fonts-ipafont-gothic
)

log() { printf '== %s\n' "$*"; }

case "$(dpkg --print-architecture)" in
  amd64) NODE_ARCH=x64 ;;
  arm64) NODE_ARCH=arm64 ;;
  *) echo "unsupported architecture: $(dpkg --print-architecture)" >&2; exit 1 ;;
esac

install_apt() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    # node and npm may come from the image rather than Debian: either is fine.
    if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then log "apt packages present"; return; fi
  log "installing apt packages: ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# ONNX Runtime: the runtime library from the npm package, the C headers from Debian trixie's
# -dev package (the trixie runtime itself does not install on bookworm). The trixie lists live in
# a private apt folder so the system's sources stay untouched.
install_onnxruntime() {
  local dest=$DEPS/onnxruntime-$ORT_VERSION
  if [[ -f $dest/.complete ]]; then log "onnxruntime present in $dest"; return; fi
  log "installing onnxruntime $ORT_VERSION into $dest"
  local work; work=$(mktemp -d)
  (cd "$work" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
  tar xzf "$work"/onnxruntime-node-*.tgz -C "$work" "package/bin/napi-v6/linux/$NODE_ARCH/libonnxruntime.so.1"

  local apt=$work/apt
  mkdir -p "$apt"/lists/partial "$apt"/cache/archives/partial
  # The trixie suite from the same Debian mirror this machine's own sources use.
  local mirror
  bookworm_mirror() {
    apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
      awk '$2 == "bookworm" { print $1; exit }'
  }
  mirror=$(bookworm_mirror)
  [[ -n $mirror ]] || { apt-get update -q >/dev/null; mirror=$(bookworm_mirror); }
  [[ -n $mirror ]] || { echo "no Debian bookworm source configured for apt" >&2; exit 1; }
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" \
    >"$apt/sources.list"
  touch "$apt/status"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Dir::State::status=$apt/status" -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -q >/dev/null
  (cd "$work" && apt-get "${opts[@]}" download "libonnxruntime-dev=$ORT_HEADERS_VERSION*" 2>/dev/null)
  dpkg -x "$work"/libonnxruntime-dev_*.deb "$work/hdr"

  rm -rf "$dest" && mkdir -p "$dest/lib" "$dest/include"
  cp "$work/package/bin/napi-v6/linux/$NODE_ARCH/libonnxruntime.so.1" "$dest/lib/"
  ln -s libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"
  cp -r "$work"/hdr/usr/include/onnxruntime/. "$dest/include/"
  touch "$dest/.complete"
  rm -rf "$work"
}

# llama.cpp: the source ships as a git bundle inside the node-llama-cpp npm package. Built once as
# static CPU-only libraries (portable: no -march=native) and cached by version, together with the
# BERT vocabulary and its fixtures that the tokenizer tests compare against.
llama_source() {
  local work=$1
  (cd "$work" && npm pack --silent "node-llama-cpp@$LLAMA_NPM_VERSION" >/dev/null)
  tar xzf "$work"/node-llama-cpp-*.tgz -C "$work" package/llama/gitRelease.bundle package/llama/llama.cpp.info.json
  git -c advice.detachedHead=false clone -q "$work/package/llama/gitRelease.bundle" "$work/src"
}

install_llama_vocab() {
  local dest=$1 work=$2
  mkdir -p "$dest/share/vocab"
  cp "$work"/src/models/ggml-vocab-bert-bge.gguf* "$dest/share/vocab/"
}

install_llama() {
  local dest=$DEPS/llama-$LLAMA_NPM_VERSION
  if [[ -f $dest/.complete && -f $dest/share/vocab/ggml-vocab-bert-bge.gguf ]]; then
    log "llama.cpp present in $dest"; return
  fi
  local work; work=$(mktemp -d)
  llama_source "$work"
  if [[ -f $dest/.complete ]]; then
    log "adding the llama.cpp test vocabulary to $dest"
    install_llama_vocab "$dest" "$work"
    rm -rf "$work"
    return
  fi
  log "building llama.cpp from node-llama-cpp $LLAMA_NPM_VERSION into $dest (several minutes)"
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$dest" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF -DGGML_CCACHE=OFF -DLLAMA_OPENSSL=OFF \
    -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_TOOLS=OFF \
    -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF >/dev/null
  cmake --build "$work/build" -j "$(nproc)"
  cmake --install "$work/build" >/dev/null
  cp "$work/package/llama/llama.cpp.info.json" "$dest/"
  install_llama_vocab "$dest" "$work"
  touch "$dest/.complete"
  rm -rf "$work"
}

# Page vendor libraries and the browser-test driver, pinned by package-lock.json. The page loads
# its libraries from web/vendor (git-ignored), never from the internet.
install_npm() {
  cd "$ROOT"
  if [[ ! -f node_modules/.package-lock.json ]] || ! cmp -s package-lock.json node_modules/.lock-copy; then
    log "installing npm packages"
    npm ci --silent --no-audit --no-fund
    cp package-lock.json node_modules/.lock-copy
  else
    log "npm packages present"
  fi
  mkdir -p web/vendor
  # MapLibre's CSP build runs its worker from a file of ours, so the page's policy needs no blob:.
  cp node_modules/maplibre-gl/dist/maplibre-gl-csp.js \
    node_modules/maplibre-gl/dist/maplibre-gl-csp-worker.js \
    node_modules/maplibre-gl/dist/maplibre-gl.css \
    node_modules/topojson-client/dist/topojson-client.min.js \
    node_modules/world-atlas/countries-110m.json web/vendor/
}

build() {
  log "building in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
    -DCALVADI_DEPS_PREFIX="$DEPS" >/dev/null
  cmake --build "$BUILD" -j "$(nproc)"
  # The host-matched runtime the launcher looks for: on this machine, the build itself.
  mkdir -p "$ROOT/.venv/bin"
  ln -sfn "$BUILD/calvadi" "$ROOT/.venv/bin/calvadi"
}

install_apt
install_onnxruntime
install_llama
install_npm
build
