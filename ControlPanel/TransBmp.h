// Pictures whose background lets the dialog show through, and the
// owner-drawn button the wizard pages frame them with. The background is the
// colour of the picture's top-left pixel.
#pragma once

#include "Platform/Ui/Afx.h"

class CTransBmp : public CBitmap {
public:
    CTransBmp() = default;
    ~CTransBmp() override;

    // The size in pixels; read from the bitmap when not known yet.
    int GetWidth();
    int GetHeight();
    // Builds the monochrome mask: 1 where a pixel has the background colour.
    void CreateMask(CDC* dc);
    // Draws the picture at (x, y); background pixels leave the target as it was.
    void Draw(CDC* dc, int x, int y);

private:
    void GetMetrics();

    int m_iWidth = 0;
    int m_iHeight = 0;
    CBitmap* m_pMask = nullptr;
    COLORREF m_colBackground = 0;
};

class CTransBitmapButton : public CButton {
public:
    ~CTransBitmapButton() override = default;
    // Releases the picture held and loads bitmap `id` of the applet's module.
    BOOL LoadBitmap(UINT id);
    // Draws the picture transparently at (0, 0); nothing else (no frame, no
    // focus mark), and nothing at all without a picture.
    void DrawItem(LPDRAWITEMSTRUCT item) override;
    // Resizes the button to the picture, keeping its position.
    void SizeToContent();

private:
    CTransBmp m_bitmap;
};
