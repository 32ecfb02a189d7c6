/*
 * Names for SourceOp values and the JSON form of a Hit.
 */
#include "quorvel/retrieve/types.hpp"

namespace quorvel {

std::string_view source_op_name(SourceOp op) {
  switch (op) {
    case SourceOp::Vector: return "Vector";
    case SourceOp::Keyword: return "Keyword";
    case SourceOp::Fused: return "Fused";
    case SourceOp::Reranked: return "Reranked";
    case SourceOp::Graph: return "Graph";
    case SourceOp::Tree: return "Tree";
  }
  // Out-of-range values fall back to the Vector name.
  return "Vector";
}

std::string Hit::to_json() const {
  // Reserves fixed room plus the text length.
  json::Writer w(256 + text.size());
  w.begin_object();
  w.key("id").begin_array();
  // The id is written as an array of byte values, so arbitrary bytes survive; episode_id is not
  // written at all.
  for (unsigned char b : id) w.u64(b);
  w.end_array();
  w.key("score").f32(score);
  w.key("text").string(text);
  w.key("source").string(source);
  w.key("heading_path").begin_array();
  for (const auto& h : heading_path) w.string(h);
  w.end_array();
  w.key("valid_from");
  hlc::write(w, valid_from);
  w.key("valid_to");
  if (valid_to) hlc::write(w, *valid_to);
  else w.null();
  w.key("degraded").boolean(degraded);
  w.key("rerank_applied").boolean(rerank_applied);
  w.key("source_op").string(source_op_name(source_op));
  w.end_object();
  return w.take();
}

}  // namespace quorvel
