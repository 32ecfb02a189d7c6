/*
 * Gives access to each module client (vector, text, graph, queue, temporal), each built over this
 * client.
 */
#include "quorvel/veskdb.hpp"

namespace quorvel::veskdb {

VectorClient VeskClient::vector() const { return VectorClient(*this); }
TextClient VeskClient::text() const { return TextClient(*this); }
GraphClient VeskClient::graph() const { return GraphClient(*this); }
MqClient VeskClient::mq() const { return MqClient(*this); }
TemporalClient VeskClient::temporal() const { return TemporalClient(*this); }

}  // namespace quorvel::veskdb
