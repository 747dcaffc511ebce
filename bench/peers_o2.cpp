// The peers once more, compiled at -O2 (see CMakeLists.txt): each is compared by the faster of its two builds.
#define VX_PEER_SUFFIX "@O2"
#define VX_PEER_REGISTER registerPeerBenchmarksO2
#include "peers.cpp"
