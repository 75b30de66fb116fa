// The videos that the easter-egg route picks from: identifiers of the video
// service's embed player, 11 characters of A-Z a-z 0-9 - _ each.
#pragma once

#include <array>
#include <string_view>

inline constexpr std::array<std::string_view, 18> kEaster_egg_videos = {
    "BXm9wdGTEjy", "Bwc1Lruhccd", "CNQjh0D5Igc", "EigClVuHwAO", "Gx3XZgiKnHp", "LlMemx9aCOT",
    "QDV5qnSgRG9", "R2Ie0v58r6O", "REOK8d43s0j", "RztBug3Gz1W", "WN3SzhipGyq", "cqab_tBaskR",
    "jdSKDy-WZqp", "lPFJlosscrQ", "m5KrSKPUaVE", "qANFTK9NPoU", "qH9yhiT-xmn", "tL-6sVxU0iV",
};
