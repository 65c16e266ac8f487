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
#include <fstream>
#include <iterator>
#include <string>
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

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace benchdata
