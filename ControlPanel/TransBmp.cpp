/*
 * Draws a bitmap with its background see-through and shows it on an owner-drawn button. The
 * background is the colour of the top-left pixel. CreateMask turns that colour into a monochrome
 * mask on the first draw, and Draw combines picture, mask and screen in a work bitmap before one
 * copy to the target. The size is read from the bitmap when first needed and cached in m_iWidth
 * and m_iHeight.
 */
#include "ControlPanel/TransBmp.h"

CTransBmp::~CTransBmp()
{
    // The mask is heap-owned and freed before the bitmap itself is deleted.
    if (m_pMask) {
        m_pMask->DeleteObject();
        delete m_pMask;
    }
    DeleteObject();
}

void CTransBmp::GetMetrics()
{
    BITMAP info{};
    if (GetBitmap(&info) == 0)
        return;
    m_iWidth = info.bmWidth;
    m_iHeight = info.bmHeight;
}

int CTransBmp::GetWidth()
{
    // Re-reads when either dimension is zero; if GetBitmap fails, both stay unchanged and that
    // value is returned.
    if (m_iWidth == 0 || m_iHeight == 0)
        GetMetrics();
    return m_iWidth;
}

int CTransBmp::GetHeight()
{
    if (m_iWidth == 0 || m_iHeight == 0)
        GetMetrics();
    return m_iHeight;
}

void CTransBmp::CreateMask(CDC* dc)
{
    // A mask left from an earlier call is deleted before a new one is made.
    if (m_pMask) {
        m_pMask->DeleteObject();
        delete m_pMask;
        m_pMask = nullptr;
    }
    CDC maskDc;
    CDC pictureDc;
    maskDc.CreateCompatibleDC(dc);
    pictureDc.CreateCompatibleDC(dc);
    m_pMask = new CBitmap;
    m_pMask->CreateBitmap(GetWidth(), GetHeight(), 1, 1, nullptr);
    CBitmap* oldMask = maskDc.SelectObject(m_pMask);
    CBitmap* oldPicture = pictureDc.SelectObject(this);
    // Copying colour to monochrome turns pixels equal to the source DC's background colour white
    // and all others black, so the mask is white exactly where the picture has the top-left
    // pixel's colour.
    m_colBackground = pictureDc.GetPixel(0, 0);
    pictureDc.SetBkColor(m_colBackground);
    maskDc.BitBlt(0, 0, GetWidth(), GetHeight(), &pictureDc, 0, 0, SRCCOPY);
    maskDc.SelectObject(oldMask);
    pictureDc.SelectObject(oldPicture);
    maskDc.DeleteDC();
    pictureDc.DeleteDC();
}

void CTransBmp::Draw(CDC* dc, int x, int y)
{
    if (!m_pMask)
        CreateMask(dc);
    const int width = GetWidth();
    const int height = GetHeight();
    CDC pictureDc;
    CDC maskDc;
    CDC workDc;
    pictureDc.CreateCompatibleDC(dc);
    maskDc.CreateCompatibleDC(dc);
    workDc.CreateCompatibleDC(dc);
    CBitmap work;
    work.CreateCompatibleBitmap(dc, width, height);
    CBitmap* oldPicture = pictureDc.SelectObject(this);
    CBitmap* oldMask = maskDc.SelectObject(m_pMask);
    CBitmap* oldWork = workDc.SelectObject(&work);
    // The work bitmap starts as a copy of the screen under the target rectangle.
    workDc.BitBlt(0, 0, width, height, dc, x, y, SRCCOPY);
    // With a white background colour, mask bits of 1 become white and bits of 0 become black in
    // the AND below.
    workDc.SetBkColor(RGB(255, 255, 255));
    workDc.BitBlt(0, 0, width, height, &pictureDc, 0, 0, SRCINVERT);
    // XOR picture, AND mask, XOR picture: where the mask is white the two XORs cancel and the
    // screen stays; where it is black the AND clears the pixel and the second XOR leaves the
    // picture pixel.
    workDc.BitBlt(0, 0, width, height, &maskDc, 0, 0, SRCAND);
    workDc.BitBlt(0, 0, width, height, &pictureDc, 0, 0, SRCINVERT);
    dc->BitBlt(x, y, width, height, &workDc, 0, 0, SRCCOPY);
    workDc.SelectObject(oldWork);
    maskDc.SelectObject(oldMask);
    pictureDc.SelectObject(oldPicture);
    work.DeleteObject();
    workDc.DeleteDC();
    maskDc.DeleteDC();
    pictureDc.DeleteDC();
}

BOOL CTransBitmapButton::LoadBitmap(UINT id)
{
    // The previous bitmap is deleted first, so a reload does not leak a GDI object.
    m_bitmap.DeleteObject();
    return m_bitmap.LoadBitmap(id);
}

void CTransBitmapButton::DrawItem(LPDRAWITEMSTRUCT item)
{
    // Nothing is drawn until a bitmap is loaded; the picture goes at the control's top-left
    // corner.
    if (!item || !m_bitmap.m_hObject)
        return;
    m_bitmap.Draw(CDC::FromHandle(item->hDC), 0, 0);
}

void CTransBitmapButton::SizeToContent()
{
    // Resizes the button to the bitmap and keeps its position and z-order, without a redraw.
    SetWindowPos(nullptr, 0, 0, m_bitmap.GetWidth(), m_bitmap.GetHeight(),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
}
