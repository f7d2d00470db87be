/*
 * Holds the provinces as a constant table and gives access to it in two ways: whole, as a span, or
 * one row by its number. The order of the rows carries meaning, because the look-up indexes by
 * number minus one instead of searching. A row may be added or moved only if the numbers still run
 * from 1 upwards without a gap. Both functions hand out views of the same static array, so their
 * results stay valid for the whole run and are never freed by the caller.
 */
#include "core/wilayas.hpp"

#include <iterator>

namespace qa {

namespace {

// Official numbering. The French names are what Meta's region search knows,
// so they must stay exactly as written here.
constexpr Wilaya kWilayas[] = {
    {1, "أدرار", "Adrar"},
    {2, "الشلف", "Chlef"},
    {3, "الأغواط", "Laghouat"},
    {4, "أم البواقي", "Oum El Bouaghi"},
    {5, "باتنة", "Batna"},
    {6, "بجاية", "Béjaïa"},
    {7, "بسكرة", "Biskra"},
    {8, "بشار", "Béchar"},
    {9, "البليدة", "Blida"},
    {10, "البويرة", "Bouira"},
    {11, "تمنراست", "Tamanrasset"},
    {12, "تبسة", "Tébessa"},
    {13, "تلمسان", "Tlemcen"},
    {14, "تيارت", "Tiaret"},
    {15, "تيزي وزو", "Tizi Ouzou"},
    {16, "الجزائر", "Alger"},
    {17, "الجلفة", "Djelfa"},
    {18, "جيجل", "Jijel"},
    {19, "سطيف", "Sétif"},
    {20, "سعيدة", "Saïda"},
    {21, "سكيكدة", "Skikda"},
    {22, "سيدي بلعباس", "Sidi Bel Abbès"},
    {23, "عنابة", "Annaba"},
    {24, "قالمة", "Guelma"},
    {25, "قسنطينة", "Constantine"},
    {26, "المدية", "Médéa"},
    {27, "مستغانم", "Mostaganem"},
    {28, "المسيلة", "M'Sila"},
    {29, "معسكر", "Mascara"},
    {30, "ورقلة", "Ouargla"},
    {31, "وهران", "Oran"},
    {32, "البيض", "El Bayadh"},
    {33, "إليزي", "Illizi"},
    {34, "برج بوعريريج", "Bordj Bou Arréridj"},
    {35, "بومرداس", "Boumerdès"},
    {36, "الطارف", "El Tarf"},
    {37, "تندوف", "Tindouf"},
    {38, "تيسمسيلت", "Tissemsilt"},
    {39, "الوادي", "El Oued"},
    {40, "خنشلة", "Khenchela"},
    {41, "سوق أهراس", "Souk Ahras"},
    {42, "تيبازة", "Tipaza"},
    {43, "ميلة", "Mila"},
    {44, "عين الدفلى", "Aïn Defla"},
    {45, "النعامة", "Naâma"},
    {46, "عين تموشنت", "Aïn Témouchent"},
    {47, "غرداية", "Ghardaïa"},
    {48, "غليزان", "Relizane"},
    {49, "تيميمون", "Timimoun"},
    {50, "برج باجي مختار", "Bordj Badji Mokhtar"},
    {51, "أولاد جلال", "Ouled Djellal"},
    {52, "بني عباس", "Béni Abbès"},
    {53, "عين صالح", "In Salah"},
    {54, "عين قزام", "In Guezzam"},
    {55, "تقرت", "Touggourt"},
    {56, "جانت", "Djanet"},
    {57, "المغير", "El M'Ghair"},
    {58, "المنيعة", "El Meniaa"},
};

}  // namespace

// The span takes its length from the array, so a row added to the table reaches callers with no
// other change.
std::span<const Wilaya> wilayas() { return kWilayas; }

// The upper bound also follows the table's size. With 58 rows, 16 gives kWilayas[15], Alger, while
// 0, -3 and 59 give null, so a caller must test the pointer before using it.
const Wilaya* wilayaByID(int id) {
  if (id < 1 || id > static_cast<int>(std::size(kWilayas))) return nullptr;
  return &kWilayas[id - 1];
}

}  // namespace qa
