#include "sites/filelists/HeaderText.h"

#include "formats/mime/EncodedWords.h"

namespace {

void AppendLatin1(std::string& out, const std::string& bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | b >> 6);
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
}

// Joins the runs of one value; an encoded word in a set that does not
// convert is kept as ISO-8859-1 so the value never fails.
class Runs : public CharsetRunReceiver {
 public:
  explicit Runs(std::string& out) : out_(&out) {}
  DataReceiver& DefaultText() override {
    run_.Load(*this, std::string());
    return run_;
  }
  DataReceiver& CharsetText(ByteRange charsetName) override {
    run_.Load(*this, std::string(reinterpret_cast<const char*>(charsetName.begin),
                                 static_cast<std::size_t>(charsetName.end - charsetName.begin)));
    return run_;
  }

 private:
  class Run : public DataReceiver {
   public:
    void Load(Runs& owner, std::string charset) {
      owner_ = &owner;
      charset_ = std::move(charset);
    }
    void Begin() override { bytes_.clear(); }
    void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
      bytes_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    }
    void End() override { owner_->Finish(charset_, bytes_); }

   private:
    Runs* owner_ = nullptr;
    std::string charset_;
    std::string bytes_;
  };

  void Finish(const std::string& charset, const std::string& bytes) {
    std::string converted;
    if (!charset.empty() && CharsetBytesToUTF8(charset, bytes, converted)) {
      out_->append(converted);
    } else {
      AppendLatin1(*out_, bytes);
    }
  }

  std::string* out_;
  Run run_;
};

}  // namespace

std::string DecodeHeaderText(const std::string& value) {
  std::string out;
  Runs runs(out);
  TextHeaderDecoder decoder;
  decoder.SetTarget(runs);
  decoder.Begin();
  decoder.ReceiveRange(reinterpret_cast<const std::uint8_t*>(value.data()),
                       reinterpret_cast<const std::uint8_t*>(value.data()) + value.size());
  decoder.End();
  return out;
}
