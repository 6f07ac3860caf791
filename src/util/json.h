// The JSON library in one include: node tree, paths, parser, document and
// serializer.
#pragma once

#include "util/json_document.h"
#include "util/json_node.h"
#include "util/json_parser.h"
#include "util/json_path.h"
#include "util/json_serializer.h"
