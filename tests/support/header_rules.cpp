/*
 * Builds one small sound store image and a table of edits to it, nearly all of them to single
 * header fields. A test takes a fresh image from the first function, runs a row's damage on it and
 * compares the offset of the first violation reported with the row's own. The rows assume the
 * base's values, so damage from two rows should not be mixed in one image.
 */
#include "support/header_rules.h"

namespace korveth {
namespace test {

namespace at = format::at;

StoreImage HeaderRuleBase() {
  StoreImage img = StoreImage::Empty(4);
  const std::int64_t c0 = img.AddChunk(100, 8, 8, 'a');
  const std::int64_t c1 = img.AddChunk(101, 8, 5, 'b');
  const std::int64_t freed = img.AddChunk(99, 16, 16, 'c');
  // No slot refers to this third chunk, so it can belong to the free list; the item's size equals
  // the chunk's capacity of 16.
  img.AddFreeItem(freed, 16);
  img.SetSlot(0, 100, c0);
  img.SetSlot(1, 101, c1);
  // With wrap count 0 the writes number 0 x 4 + 2 = 2, which matches the two slots filled above.
  img.SetCursor(2, 0, 100, 101);
  return img;
}

const std::vector<HeaderRuleCase>& HeaderRuleCases() {
  static const std::vector<HeaderRuleCase> cases = {
      {"header_size", [](StoreImage& i) { i.Put64(at::kHeaderSizeField, 100); },
       at::kHeaderSizeField},
      {"first_slot_offset",
       [](StoreImage& i) { i.Put64(at::kBeginIndex, format::kRingBegin + format::kSlotSize); },
       at::kBeginIndex},
      {"interval_not_positive", [](StoreImage& i) { i.Put32(at::kInterval, -1); }, at::kInterval},
      {"total_time_not_positive", [](StoreImage& i) { i.Put64(at::kTotalTime, 0); },
       at::kTotalTime},
      {"ring_of_part_slots",
       [](StoreImage& i) { i.Put64(at::kEndIndex, i.header()._end_index_offset - 3); },
       at::kEndIndex},
      {"ring_against_total_time", [](StoreImage& i) { i.Put64(at::kTotalTime, 5); }, at::kEndIndex},
      {"ring_past_end_of_file",
       [](StoreImage& i) {
         // Total time and ring end both move to 1000 one-second slots, so they still agree with
         // each other and only the file's length is exceeded.
         i.Put64(at::kTotalTime, 1000);
         i.Put64(at::kEndIndex, i.SlotAt(1000));
       },
       at::kEndIndex},
      {"cursor_between_slots", [](StoreImage& i) { i.Put64(at::kIndex, i.SlotAt(1) + 6); },
       at::kIndex},
      {"data_area_past_end_of_file",
       [](StoreImage& i) { i.Put64(at::kFirstFreeSpace, i.size() + 1); }, at::kFirstFreeSpace},
      {"wrap_count_negative", [](StoreImage& i) { i.Put64(at::kRecycling, -1); }, at::kRecycling},
      // Its count of writes (wraps x slots + cursor) would not fit in 64 bits.
      {"wrap_count_past_64_bits",
       [](StoreImage& i) { i.Put64(at::kRecycling, INT64_MAX - 1); }, at::kRecycling},
      {"free_list_head_outside_data_area",
       [](StoreImage& i) { i.Put64(at::kFreeList, i.header()._first_free_space); }, at::kFreeList},
      {"first_time_after_last_time",
       [](StoreImage& i) {
         // The clock stepped back between the two writes.
         i.SetSlot(1, 90, i.slot(1)._offset);
         // The chunk carries its slot's stamp too, so both must change to 90 together.
         i.Put64(i.slot(1)._offset + at::kChunkTimestamp, 90);
         i.SetCursor(2, 0, 100, 90);
       },
       kSound},
  };
  return cases;
}

}  // namespace test
}  // namespace korveth
