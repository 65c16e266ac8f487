// Deterministic contact data for the benchmarks, in two profiles:
//  - random: names of 3 to 20 random letters, one in five Cyrillic, drawn from a
//    limited pool so that many repeat;
//  - real: names as real contact lists hold them, "Surname Firstname", mostly
//    Russian (with ё) and some Latin, from a few hundred surnames and first names,
//    so that names repeat and share long prefixes ("Иванов Александр",
//    "Иванов Алексей", "Иванова Анна").
// Phones come in a few realistic shapes. Nothing generated here is ever committed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace benchdata {

// A "Key:" line of /proc/self/status in kB (VmRSS:, VmHWM:), or -1.
inline long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// Sets the process's peak resident size (VmHWM) back to its current size.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// SplitMix64: the same numbers on every machine and compiler.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t s_;
};

inline std::string Name(Rng& r) {
  static const char* kLatin = "abcdefghijklmnopqrstuvwxyz";
  static const char* kCyr[] = {"а", "б", "в", "г", "д", "е", "ж", "з", "и", "к", "л", "м", "н", "о",
                               "п", "р", "с", "т", "у", "ф", "х", "ц", "ч", "ш", "я"};
  static const char* kCyrUp[] = {"А", "Б", "В", "Г", "Д", "Е", "Ж", "З", "И", "К", "Л", "М", "Н",
                                 "О", "П", "Р", "С", "Т", "У", "Ф", "Х", "Ц", "Ч", "Ш", "Я"};
  const size_t len = 3 + r.Below(18);
  std::string s;
  if (r.Below(5) == 0) {
    s += kCyrUp[r.Below(25)];
    for (size_t i = 1; i < len; ++i) s += kCyr[r.Below(25)];
  } else {
    s += static_cast<char>('A' + r.Below(26));
    for (size_t i = 1; i < len; ++i) s += kLatin[r.Below(26)];
  }
  return s;
}

inline std::string Phone(Rng& r) {
  auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + r.Below(10));
    return d;
  };
  switch (r.Below(3)) {
    case 0: return "+7 (" + digits(3) + ") " + digits(3) + "-" + digits(2) + "-" + digits(2);
    case 1: return "+1 " + digits(3) + "-" + digits(3) + "-" + digits(4);
    default: return digits(3) + "-" + digits(4);
  }
}

struct Contact {
  std::string name, phone;
};

enum class Profile { kRandom, kReal };
inline const char* ProfileName(Profile p) { return p == Profile::kReal ? "real" : "random"; }
// The profile every benchmark of a run uses: CONTACTS_BENCH_PROFILE=real or random
// (the default), so that each figure is measured on both by running the same
// command twice.
inline Profile ProfileFromEnv() {
  const char* p = std::getenv("CONTACTS_BENCH_PROFILE");
  return p && std::string(p) == "real" ? Profile::kReal : Profile::kRandom;
}

// Characters (code points) of UTF-8 text.
inline size_t Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One "Surname Firstname" of at most 20 characters (the Name field's size).
inline std::string RealName(Rng& r) {
  static const char* kStems[] = {
      "Иван",   "Петр",   "Сидор",  "Кузнец", "Смирн",  "Попов",  "Васильев", "Соколов", "Михайл", "Новик",
      "Фёдор",  "Морозов", "Волков", "Алексе", "Лебед",  "Семён",  "Егор",     "Павл",    "Козл",   "Степан",
      "Николаев", "Орл",  "Андре",  "Макар",  "Никит",  "Захар",  "Зайц",     "Солов",   "Борис",  "Яковл",
      "Григорь", "Роман", "Воробь", "Серге",  "Кузьмин", "Фрол",  "Александр", "Дмитри", "Королёв", "Гусев",
      "Киселёв", "Ильин", "Максим", "Поляк",  "Сорокин", "Виноград", "Ковал",  "Белов",   "Медвед", "Антон",
      "Тарас",  "Жук",    "Баран",  "Филипп", "Комар",  "Белоус", "Шевчук",   "Полянск", "Ткачен", "Бондар"};
  static const char* kEnds[] = {"ов", "ев", "ин", "ский"};
  static const char* kMale[] = {"Александр", "Алексей", "Андрей", "Антон",  "Артём",   "Борис",    "Вадим",
                                "Василий",   "Виктор",  "Владимир", "Дмитрий", "Евгений", "Егор",    "Иван",
                                "Игорь",     "Кирилл",  "Константин", "Максим", "Михаил", "Никита",  "Николай",
                                "Олег",      "Павел",   "Пётр",    "Роман",   "Сергей",  "Семён",    "Степан",
                                "Фёдор",     "Юрий"};
  static const char* kFemale[] = {"Александра", "Алёна",  "Анастасия", "Анна",   "Валентина", "Вера",
                                  "Галина",     "Дарья",  "Екатерина", "Елена",  "Елизавета", "Ирина",
                                  "Ксения",     "Лариса", "Людмила",   "Мария",  "Марина",    "Надежда",
                                  "Наталья",    "Нина",   "Ольга",     "Полина", "Светлана",  "Софья",
                                  "Татьяна",    "Юлия",   "Яна",       "Лидия",  "Зоя",       "Фёкла"};
  static const char* kLatinSurnames[] = {"Smith",  "Johnson", "Williams", "Brown",   "Jones",  "Miller",
                                         "Davis",  "Garcia",  "Wilson",   "Anderson", "Taylor", "Thomas",
                                         "Moore",  "Martin",  "Jackson",  "Thompson", "White",  "Harris",
                                         "Clark",  "Lewis",   "Müller",   "Schmidt",  "Zoë",    "Łukasz"};
  static const char* kLatinFirst[] = {"James", "John",    "Robert", "Michael", "William", "David",
                                      "Mary",  "Patricia", "Linda", "Barbara", "Elizabeth", "Jennifer",
                                      "Anna",  "Peter",   "Paul",   "Mark",    "Zoë",     "Chloé"};
  for (;;) {
    std::string name;
    if (r.Below(100) < 85) {
      const bool female = r.Below(2) == 0;
      std::string surname = kStems[r.Below(std::size(kStems))];
      auto ends = [&](const char* e) { return surname.ends_with(e); };
      // A stem that is a surname already stands as it is; the others take an ending.
      const bool whole = ends("ов") || ends("ев") || ends("ёв") || ends("ин") || ends("ук") || ends("ова");
      if (!whole) surname += kEnds[r.Below(std::size(kEnds))];
      if (female && ends("ский"))
        surname = surname.substr(0, surname.size() - std::string("ий").size()) + "ая";
      else if (female && (ends("ов") || ends("ев") || ends("ёв") || ends("ин")))
        surname += "а";
      name = surname + " " + (female ? kFemale[r.Below(std::size(kFemale))] : kMale[r.Below(std::size(kMale))]);
    } else {
      name = std::string(kLatinSurnames[r.Below(std::size(kLatinSurnames))]) + " " +
             kLatinFirst[r.Below(std::size(kLatinFirst))];
    }
    if (Chars(name) <= 20) return name;
  }
}

// `n` contacts. Random profile: names come from a pool of n/4 + 1, so many
// repeat. Real profile: every name is drawn afresh from the lists above (a few
// tens of thousands of distinct names, each repeated at 10^6 rows).
inline std::vector<Contact> Contacts(size_t n, uint64_t seed = 42, Profile profile = ProfileFromEnv()) {
  Rng r(seed);
  if (profile == Profile::kReal) {
    std::vector<Contact> out(n);
    for (auto& c : out) {
      c.name = RealName(r);
      c.phone = Phone(r);
    }
    return out;
  }
  std::vector<std::string> pool(n / 4 + 1);
  for (auto& p : pool) p = Name(r);
  std::vector<Contact> out(n);
  for (auto& c : out) {
    c.name = pool[r.Below(pool.size())];
    c.phone = Phone(r);
  }
  return out;
}

inline std::string XmlEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

// A table file of the program's layout (UTF-8 XML form) holding `contacts`.
inline std::string ContactPacket(const std::vector<Contact>& contacts) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tablepacket version=\"1\" readonly=\"false\">\n"
      "<fields>\n<field name=\"ID\" type=\"int32\" attrs=\"readonly autoinc\"/>\n"
      "<field name=\"Name\" type=\"string\" size=\"20\"/>\n"
      "<field name=\"Phone\" type=\"string\" size=\"20\"/>\n</fields>\n<rows>\n";
  for (size_t i = 0; i < contacts.size(); ++i)
    x += "<row c0=\"" + std::to_string(i + 1) + "\" c1=\"" + XmlEscape(contacts[i].name) + "\" c2=\"" +
         XmlEscape(contacts[i].phone) + "\"/>\n";
  x += "</rows>\n</tablepacket>\n";
  return x;
}

// The largest size of a string field, in characters (the engine's kMaxStringSize).
inline constexpr size_t kWideChars = 8192;

// A table file (UTF-8 XML form) of `n` rows, each an ID and one text of `chars`
// ASCII letters and digits, all different, in a field of 8,192 characters.
inline std::string WidePacket(size_t n, size_t chars = kWideChars, uint64_t seed = 7) {
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  Rng r(seed);
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tablepacket version=\"1\" readonly=\"false\">\n"
      "<fields>\n<field name=\"ID\" type=\"int32\" attrs=\"readonly autoinc\"/>\n"
      "<field name=\"Note\" type=\"string\" size=\"" +
      std::to_string(kWideChars) + "\"/>\n</fields>\n<rows>\n";
  x.reserve(x.size() + n * (chars + 40) + 32);
  for (size_t i = 0; i < n; ++i) {
    x += "<row c0=\"" + std::to_string(i + 1) + "\" c1=\"";
    for (size_t c = 0; c < chars; c += 8) {
      uint64_t bits = r.Next();
      for (size_t k = c; k < c + 8 && k < chars; ++k, bits >>= 8) x += kAlnum[(bits & 0xFF) % 62];
    }
    x += "\"/>\n";
  }
  x += "</rows>\n</tablepacket>\n";
  return x;
}

// ---- Hostile names --------------------------------------------------------------------
// Names of the same shape as a profile's (the same count, each distinct name of the
// profile mapped to one hostile name, so that names repeat as often as there), made
// to cost the index order or its table of distinct texts the most.

// The code points of UTF-8 text, and back.
inline std::vector<uint32_t> CodePoints(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}
inline void AppendUtf8(std::string* s, uint32_t cp) {
  if (cp < 0x80) {
    *s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *s += static_cast<char>(0xC0 | cp >> 6);
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *s += static_cast<char>(0xE0 | cp >> 12);
    *s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each letter of the name as a Greek letter (capitals stay capitals), the rest as it is.
inline std::string GreekName(const std::string& name) {
  static const uint32_t kLower[] = {0x3B1, 0x3B2, 0x3B3, 0x3B4, 0x3B5, 0x3B6, 0x3B7, 0x3B8, 0x3B9, 0x3BA, 0x3BB,
                                    0x3BC, 0x3BD, 0x3BE, 0x3BF, 0x3C0, 0x3C1, 0x3C3, 0x3C4, 0x3C5, 0x3C6, 0x3C7,
                                    0x3C8, 0x3C9, 0x3AC, 0x3AD, 0x3AE, 0x3AF, 0x3CC, 0x3CD, 0x3CE};
  std::string out;
  bool first = true;
  for (uint32_t c : CodePoints(name)) {
    if (c == ' ' || c == '-') {
      out += static_cast<char>(c);
      first = true;
      continue;
    }
    uint32_t g = kLower[c % std::size(kLower)];
    if (first && g < 0x3C9 + 1 && g >= 0x3B1) g -= 0x20;  // α..ω to Α..Ω
    AppendUtf8(&out, g);
    first = false;
  }
  return out;
}

// The name with one combining acute accent after its middle character, as systems
// that keep text decomposed write a stress mark or an accent.
inline std::string DecomposedName(const std::string& name) {
  const std::vector<uint32_t> cps = CodePoints(name);
  std::string out;
  for (size_t i = 0; i < cps.size(); ++i) {
    AppendUtf8(&out, cps[i]);
    if (i == cps.size() / 2 && cps.size() < 20) AppendUtf8(&out, 0x301);
  }
  return out;
}

// A name of the same length made only of case and mark variants of "e".
inline std::string CaseMarkName(const std::string& name) {
  static const uint32_t kE[] = {'e', 0xE9, 0xE8, 0xEA, 0xEB, 'E', 0xC9};
  std::string out;
  uint64_t h = 0;
  for (uint32_t c : CodePoints(name)) {
    h = h * 31 + c;
    AppendUtf8(&out, c == ' ' ? ' ' : kE[(h >> 3) % std::size(kE)]);
  }
  return out;
}

// `prefix`, then `tail` letters chosen by a hash of the name: names that share the
// prefix and differ after it as the profile's names differ.
inline std::string SharedPrefixName(const std::string& name, const std::string& prefix, size_t tail) {
  static const uint32_t kLetters[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'k', 'l', 'm', 'n', 'o',
                                      'p', 'r', 's', 't', 'u', 'v', 'w', 'y', 'z', 0x430, 0x431, 0x432,
                                      0x433, 0x434, 0x435, 0x436, 0x437, 0x438, 0x43A, 0x43B, 0x43C, 0x43D,
                                      0x43E, 0x43F, 0x440, 0x441, 0x442, 0x443, 0x444, 0x445, 0x446, 0x447,
                                      0x448, 0x44F, 0xE9, 0xF6, 0x451, 0x439};
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  std::string out = prefix;
  for (size_t k = 0; k < tail; ++k, h /= std::size(kLetters)) AppendUtf8(&out, kLetters[h % std::size(kLetters)]);
  return out;
}

// The text hash of the index switch's table of distinct texts as it was before it
// took a seed (a copy, so that names can be found that collide in it).
inline uint64_t UnseededTextHash(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

// `count` distinct names: `prefix`, then `tail` ASCII letters, where prefix.size() +
// tail leaves 7 bytes in the last 8-byte word, which a hash of the form above
// reads as its last word w (h = (h ^ w) * c; h ^= h >> 29). The low 45 bits of such
// an h depend on the low 45 bits of w alone, so that the word's last two bytes
// (the case of the one, the other whole) change no low bit: names in groups of
// 104 that differ only there collide in the low 16 bits whatever the hash's seed
// (`aimed` false), and with `aimed`, the groups' first letters are brute-forced
// until UnseededTextHash's low 16 bits are 0 too, so that all `count` collide.
inline std::vector<std::string> CollidingNames(size_t count, const std::string& prefix, size_t tail, bool aimed,
                                               uint64_t seed = 5) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> out;
  out.reserve(count);
  Rng r(seed);
  std::string name = prefix + std::string(tail, 'a');
  const size_t last = name.size() - 1;
  while (out.size() < count) {
    for (size_t k = prefix.size(); k + 2 < name.size(); ++k) name[k] = kLetters[r.Below(52)];
    name[last - 1] = kLetters[r.Below(26)];  // a capital: the group takes it in both cases
    name[last] = 'a';
    if (aimed && (UnseededTextHash(name) & 0xFFFF) != 0) continue;
    for (int upper = 0; upper < 2 && out.size() < count; ++upper)
      for (size_t c = 0; c < 52 && out.size() < count; ++c) {
        name[last - 1] = static_cast<char>(upper ? name[last - 1] | 0x20 : name[last - 1] & ~0x20);
        name[last] = kLetters[c];
        out.push_back(name);
      }
  }
  return out;
}

// Each distinct name of `contacts`, in the order first met, replaced by the next
// of `names` (cycling when they run out).
inline void ReplaceDistinctNames(std::vector<Contact>* contacts, const std::vector<std::string>& names) {
  std::unordered_map<std::string, size_t> number;
  for (Contact& c : *contacts) {
    const auto [it, added] = number.emplace(c.name, number.size());
    c.name = names[it->second % names.size()];
  }
}

// The distinct names of `contacts`.
inline size_t DistinctNames(const std::vector<Contact>& contacts) {
  std::unordered_map<std::string, size_t> seen;
  for (const Contact& c : contacts) seen.emplace(c.name, 0);
  return seen.size();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace benchdata
