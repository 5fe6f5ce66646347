/*
 * Checks when a conversation whose check failed may be asked again. Calls pass the conversation, a
 * number for its content and the current time; failed records a try and answers true once the
 * tries are spent, and read clears the record.
 */
#include "reminders/detect_retry.hpp"

#include <gtest/gtest.h>

namespace {

using morvik_lib::detect_retry::RetryBook;

TEST(DetectRetry, WaitsLongerEachTimeAndNewContentStartsAgain) {
    RetryBook book;
    EXPECT_TRUE(book.due("slack:a", 1, 1));
    EXPECT_FALSE(book.failed("slack:a", 1, 1));
    EXPECT_FALSE(book.due("slack:a", 1, 1));
    EXPECT_TRUE(book.due("slack:a", 1, 2));
    EXPECT_TRUE(book.due("slack:a", 2, 1)); // other messages: asked at once
    EXPECT_TRUE(book.due("slack:b", 1, 1));
    EXPECT_FALSE(book.failed("slack:a", 1, 2));
    // The second failure, at 2, makes the wait two long: 3 is too early and 4 is due.
    EXPECT_FALSE(book.due("slack:a", 1, 3));
    EXPECT_TRUE(book.due("slack:a", 1, 4));
    EXPECT_FALSE(book.failed("slack:a", 1, 4));
    EXPECT_TRUE(book.failed("slack:a", 1, 8)); // the fourth: spent
    EXPECT_EQ(book.size(), 0u);
    // New content begins its tries afresh.
    EXPECT_FALSE(book.failed("slack:a", 1, 9));
    EXPECT_FALSE(book.failed("slack:a", 2, 10));
    EXPECT_FALSE(book.due("slack:a", 2, 10));
    book.read("slack:a");
    EXPECT_TRUE(book.due("slack:a", 2, 10));
}

TEST(DetectRetry, HoldsAtMostItsCapacity) {
    RetryBook book;
    for (std::size_t k = 0; k < RetryBook::k_capacity + 10; ++k)
        book.failed("c" + std::to_string(k), 1, k);
    EXPECT_EQ(book.size(), RetryBook::k_capacity);
}

} // namespace
