// The client library of the vesk server: connection, module clients, reply
// model and parsers.
#pragma once

#include "quorvel/veskdb/client.hpp"
#include "quorvel/veskdb/error.hpp"
#include "quorvel/veskdb/escape.hpp"
#include "quorvel/veskdb/modules.hpp"
#include "quorvel/veskdb/resp.hpp"
#include "quorvel/veskdb/types.hpp"
#include "quorvel/veskdb/util.hpp"
