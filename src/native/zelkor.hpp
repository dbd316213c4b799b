// The runtime shared by the zelkor native modules. Header-only: each module
// compiles its own copy, and only the function type is shared at run time.
#pragma once

#include "zk/ref.hpp"
#include "zk/lookup.hpp"
#include "zk/function.hpp"
#include "zk/binder.hpp"
#include "zk/builtins.hpp"
#include "zk/caches.hpp"
#include "zk/module.hpp"
#include "zk/statements.hpp"
#include "zk/text.hpp"
#include "zk/fastpaths.hpp"
