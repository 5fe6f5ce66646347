// The chunk reader's finish reason across payloads of a kept shape.
#include "llm/chunk_reader.hpp"

#include <gtest/gtest.h>

namespace {

using morvik_lib::ai::ChunkReader;

TEST(ChunkReader, AFinishReasonIsNeverLeftOverFromAnEarlierPayload) {
    ChunkReader reader;
    EXPECT_EQ(
        reader.first_content(R"({"choices":[{"delta":{"content":"a"},"finish_reason":null}]})"),
        "a");
    EXPECT_FALSE(reader.finished());
    EXPECT_EQ(reader.first_content(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"), "");
    EXPECT_TRUE(reader.finished());
    EXPECT_EQ(reader.finish_reason(), std::optional<std::string_view>("length"));
    // The first payload's shape again: read by the fast path, which keeps the old reason.
    EXPECT_EQ(
        reader.first_content(R"({"choices":[{"delta":{"content":"b"},"finish_reason":null}]})"),
        "b");
    EXPECT_FALSE(reader.finished());
    EXPECT_EQ(reader.finish_reason(), std::nullopt);
}

} // namespace
