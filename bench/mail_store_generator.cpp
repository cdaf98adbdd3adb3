#include "mail_store_generator.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace velloran::bench {

namespace {

const char* const WORDS[] = { "report", "meeting", "invoice", "release", "backup", "server", "budget", "review",
    "draft", "holiday", "schedule", "database", "migration", "contract", "update", "question" };
const char* const DAYS[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
const char* const MONTHS[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

std::string words(std::mt19937& rng, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i)
            out += ' ';
        out += WORDS[rng() % std::size(WORDS)];
    }
    return out;
}

std::string paragraph_text(std::mt19937& rng, int lines)
{
    std::string out;
    for (int i = 0; i < lines; ++i)
        out += words(rng, 12) + "\r\n";
    return out;
}

std::string base64_blob(std::mt19937& rng, std::size_t bytes)
{
    static const char* const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes * 4 / 3; ++i) {
        out += ALPHABET[rng() % 64];
        if (i % 76 == 75)
            out += "\r\n";
    }
    return out + "\r\n";
}

std::string message(std::mt19937& rng, std::size_t index)
{
    std::string h;
    switch (index % 5) {
    case 0:
        h += "Subject: Re: " + words(rng, 4) + " " + std::to_string(index) + "\r\n";
        break;
    case 1:
        h += "Subject: =?utf-8?q?=C3=87al=C4=B1=C5=9Fma_" + words(rng, 1)
            + "?= =?utf-8?b?w6nDqcOp?= " + std::to_string(index) + "\r\n";
        break;
    case 2:
        h += "Subject: =?iso-8859-9?q?=DE=FCkr=FC_" + words(rng, 2) + "?=\r\n";
        break;
    case 3:
        h += "Subject: =?shift_jis?B?k/qWe4zqgsyDZYNYg2c=?= " + words(rng, 9) + " " + words(rng, 3) + "\r\n";
        break;
    default:
        break; // no subject
    }
    h += "From: =?utf-8?q?J=C3=B6rg_" + std::string(WORDS[index % std::size(WORDS)]) + "?= <user"
        + std::to_string(index % 97) + "@example.org>\r\n";
    const int day = 1 + static_cast<int>(rng() % 28);
    const int year = 2015 + static_cast<int>(rng() % 11);
    const std::string when = std::to_string(day) + " " + MONTHS[rng() % 12] + " " + std::to_string(year) + " "
        + std::to_string(rng() % 24) + ":" + std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50);
    switch (index % 7) {
    case 0:
        break; // no Date: file time
    case 1:
        h += "Date: " + when + "\r\n"; // no zone
        break;
    default:
        h += std::string("Date: ") + DAYS[rng() % 7] + ", " + when + (index % 2 ? " +0200" : " -0500") + "\r\n";
    }
    h += "Message-ID: <" + std::to_string(index) + "@example.org>\r\nMIME-Version: 1.0\r\n";

    const std::string b = "part-" + std::to_string(index) + "-boundary";
    switch (index % 6) {
    case 0:
        return h + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + paragraph_text(rng, 20);
    case 1:
        return h + "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n--" + b
            + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            + paragraph_text(rng, 15) + "--" + b + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>"
            + paragraph_text(rng, 15) + "</p></body></html>\r\n--" + b + "--\r\n";
    case 2:
        return h + "Content-Type: text/html; charset=iso-8859-9\r\n\r\n<div>\xde\xfckr\xfc</div><br><p>"
            + paragraph_text(rng, 30) + "</p><style>p{}</style>\r\n";
    case 3:
        return h + "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b
            + "\r\nContent-Type: text/plain\r\n\r\n" + paragraph_text(rng, 10) + "--" + b
            + "\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n"
            + base64_blob(rng, 8000 + rng() % 40000) + "--" + b + "--\r\n";
    case 4:
        return h + "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b
            + "\r\nContent-Type: text/plain\r\n\r\nForwarded:\r\n--" + b
            + "\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nFrom: x@example.org\r\n"
              "Content-Type: text/plain; charset=shift_jis\r\nContent-Transfer-Encoding: base64\r\n\r\n"
              "k/qWe4zqgsyDZYNYg2c=\r\n--"
            + b + "--\r\n";
    default:
        return h + "Content-Type: text/plain; charset=iso-8859-9\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64_blob(rng, 2000);
    }
}

} // namespace

void generate_mail_store(const std::filesystem::path& folder, std::size_t count)
{
    std::filesystem::create_directories(folder);
    std::mt19937 rng(12345);
    for (std::size_t i = 0; i < count; ++i) {
        std::ofstream out(folder / ("msg_" + std::to_string(i) + ".eml"), std::ios::binary | std::ios::trunc);
        out << message(rng, i);
        if (!out)
            throw std::runtime_error("cannot write the mail store");
    }
}

} // namespace velloran::bench
