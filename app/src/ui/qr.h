// The QR code of a text, for the second-factor step: the text's UTF-8 bytes as they are, correction level M,
// eight pixels per module, black on white, no quiet zone (the view's white frame gives it). QrView draws such an
// image stretched to its box without smoothing, so every module stays a sharp square.
#pragma once

#include <QImage>
#include <QWidget>
#include <optional>
#include <string_view>

namespace kestrove::app::ui {

inline constexpr int kQrPixelsPerModule = 8;

// None when the text does not fit a QR code (or the encoder fails).
std::optional<QImage> qr_image(std::string_view text);

// The QR column's picture: the image stretched to 176 × 176 points inside 10 points of white on a rounded card
// outlined in the style's border colour; without an image, a 196 × 196 card with a spinner in its centre.
class QrView : public QWidget {
 public:
  explicit QrView(std::optional<QImage> image, QWidget* parent = nullptr);
  bool has_code() const { return image_.has_value(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QImage> image_;
};

}  // namespace kestrove::app::ui
