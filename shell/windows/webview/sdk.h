// The WebView2 SDK as this library includes it: after windows.h, and from the SDK's folder as a
// system header (its MSVC pragmas are no warnings of ours).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <WebView2.h>
