#pragma once
// The JSON results document of a run and the file it goes to.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "benchmarking/descriptions.hpp"

namespace veskari::benchmarking {

// The description document, with an empty "Results" and no "CollisionPercentage".
nlohmann::json description_to_json(const BenchmarkingDescription& description);

// The exact bytes of the results file for a document: indent 4, keys sorted,
// UTF-8 unescaped, NaN as null, one line end after the closing brace.
std::string serialize_results_document(const nlohmann::json& document);

}  // namespace veskari::benchmarking
